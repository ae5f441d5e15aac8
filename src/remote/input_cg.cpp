// Synthetic mouse and keyboard over the CoreGraphics function table. The table is bound at run
// time (input_darwin.cpp); everything here is plain C++ so that tests drive it with a fake table.
#include <bit>
#include <cmath>

#include "base/strings.h"
#include "remote/detail.h"

namespace orvel::remote::detail {

namespace {

constexpr std::uint32_t kMouseMoved = 5;
constexpr std::uint32_t kClickStateField = 1;
constexpr std::uint32_t kDeltaXField = 4, kDeltaYField = 5;
// Dragged event types by button number: left, right, any other.
constexpr std::uint32_t kLeftDragged = 6, kRightDragged = 7, kOtherDragged = 27;
// Used when the owner's double-click interval cannot be read.
constexpr double kDefaultClickInterval = 0.5;
// How far apart two presses may be, in points, and still make one double click.
constexpr double kClickSlop = 4;
constexpr std::uint32_t kScrollPixels = 0;
constexpr std::uint32_t kTap = 0;  // the HID event tap
constexpr std::size_t kChunkUnits = 20;

// down and up are the event types for pressing and releasing, number the button passed with them.
// Pressing "r" posts type 3 with button 1, releasing it type 4.
struct button {
  const char* name;
  std::uint32_t down, up, number;
};
constexpr button kButtons[] = {{"l", 1, 2, 0}, {"r", 3, 4, 1}, {"m", 25, 26, 2}};

struct keyCode {
  const char* name;
  std::uint16_t code;
};
constexpr keyCode kKeys[] = {
    {"enter", 36},   {"tab", 48},    {"space", 49}, {"backspace", 51}, {"escape", 53},
    {"delete", 117}, {"home", 115},  {"end", 119},  {"pageup", 116},   {"pagedown", 121},
    {"left", 123},   {"right", 124}, {"down", 125}, {"up", 126},
};

// UTF-16 of a UTF-8 text; an invalid byte becomes U+FFFD.
std::vector<std::uint16_t> utf16(std::string_view s) {
  std::vector<std::uint16_t> out;
  // Made valid first, so that the lead byte alone gives the length below and the decoder needs no
  // error path.
  std::string valid = base::ToValidUTF8(s);
  for (std::size_t i = 0; i < valid.size();) {
    auto c = static_cast<unsigned char>(valid[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1F, len = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0F, len = 3;
    } else {
      cp = c & 0x07, len = 4;
    }
    for (std::size_t k = 1; k < len && i + k < valid.size(); k++) {
      cp = cp << 6 | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    }
    i += len;
    // Above U+FFFF a code point takes two units: U+1F600 leaves 0xF600, whose upper bits give
    // 0xD83D and whose low ten bits give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

bool isHigh(std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// Takes ownership of the event, which is released after posting, so callers must not use it again.
// They can pass a creation result straight in, since null becomes an error here.
base::Error coreGraphics::send(void* event) const {
  if (event == nullptr) return base::Errorf("macOS made no event");
  post(kTap, event);
  release(event);
  return {};
}

base::Result<cgPoint> coreGraphics::pointer() const {
  // A fresh event made without a source carries the current pointer position; it is never posted,
  // only read and released.
  void* e = eventCreate(nullptr);
  if (e == nullptr) return base::Errorf("macOS made no event");
  cgPoint p = eventGetLocation(e);
  release(e);
  return p;
}

std::optional<std::uint16_t> virtualKey(std::string_view name) {
  for (const auto& k : kKeys) {
    if (name == k.name) return k.code;
  }
  return std::nullopt;
}

std::vector<std::vector<std::vector<std::uint16_t>>> textChunks(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); i++) {
    // Drops only the \r of a \r\n, so that pair gives one line break. A lone \r stays in the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t.push_back(text[i]);
  }
  std::vector<std::vector<std::vector<std::uint16_t>>> lines;
  for (auto line : base::Split(t, "\n")) {
    auto units = utf16(line);
    std::vector<std::vector<std::uint16_t>> chunks;
    for (std::size_t i = 0; i < units.size();) {
      // With 25 units and a surrogate pair at indexes 19 and 20, n drops from 20 to 19 and the
      // next chunk starts with the whole pair: 19 units, then 6.
      std::size_t n = std::min(kChunkUnits, units.size() - i);
      // Never end a chunk between the two halves of a surrogate pair.
      if (n > 1 && i + n < units.size() && isHigh(units[i + n - 1]) && isLow(units[i + n])) n--;
      chunks.emplace_back(units.begin() + i, units.begin() + i + n);
      i += n;
    }
    lines.push_back(std::move(chunks));
  }
  return lines;
}

// The input operations start here. The loader runs once even with concurrent callers, and its
// failure is kept: later calls get the same error without another attempt. The returned pointer
// refers into cg_, so it is valid only as long as this object.
base::Result<const coreGraphics*> cgInput::graphics() {
  std::call_once(once_, [this] {
    auto loaded = load_ ? load_() : base::Result<coreGraphics>(base::Errorf("no loader"));
    if (loaded.ok()) {
      cg_ = *loaded;
    } else {
      err_ = loaded.error();
      log_.Printf("remote: {}", err_);
    }
  });
  if (!cg_) {
    // The general error goes along as the cause, so it can still be recognised while the text says
    // why loading failed.
    return base::Error::WithCause(ErrNotAvailable().message() + ": " + err_.message(),
                                  ErrNotAvailable());
  }
  // Asked every time: a permission granted while the agent runs counts at once.
  if (!cg_->trusted()) {
    return base::Error::WithCause(
        ErrNotAllowed().message() +
            ": add OrvelAgent under System Settings, Privacy & Security, Accessibility",
        ErrNotAllowed());
  }
  return &*cg_;
}

base::Error cgInput::MouseMove(int dx, int dy) {
  auto cg = graphics();
  if (!cg.ok()) return cg.error();
  auto p = (*cg)->pointer();
  if (!p.ok()) return p.error();
  cgPoint to{std::max(0.0, p->X + dx), std::max(0.0, p->Y + dy)};
  if (held_ == 0) return (*cg)->send((*cg)->createMouseEvent(nullptr, kMouseMoved, to, 0));
  // macOS drags only on the dragged types, and apps read the movement from the delta fields.
  std::uint32_t number = (held_ & 1)   ? 0
                         : (held_ & 2) ? 1
                                       : static_cast<std::uint32_t>(std::countr_zero(held_));
  std::uint32_t type = number == 0 ? kLeftDragged : number == 1 ? kRightDragged : kOtherDragged;
  void* e = (*cg)->createMouseEvent(nullptr, type, to, number);
  if (e != nullptr) {
    (*cg)->setIntegerField(e, kDeltaXField, dx);
    (*cg)->setIntegerField(e, kDeltaYField, dy);
  }
  last_.count = 0;  // a press after a drag starts a new click
  return (*cg)->send(e);
}

base::Error cgInput::MouseButton(const std::string& name, bool down) {
  auto cg = graphics();
  if (!cg.ok()) return cg.error();
  const button* b = nullptr;
  for (const auto& x : kButtons) {
    if (name == x.name) b = &x;
  }
  if (b == nullptr) return ErrNotAvailable();
  auto p = (*cg)->pointer();
  if (!p.ok()) return p.error();
  std::int64_t count = 1;
  if (down) {
    base::Time t = now_();
    double interval = (*cg)->clickInterval > 0 ? (*cg)->clickInterval : kDefaultClickInterval;
    auto since = std::chrono::duration<double>(t - last_.when).count();
    bool again = last_.count > 0 && last_.button == b->number && since >= 0 && since <= interval &&
                 std::abs(p->X - last_.at.X) <= kClickSlop &&
                 std::abs(p->Y - last_.at.Y) <= kClickSlop;
    count = again ? last_.count + 1 : 1;
    last_ = {b->number, *p, t, count};
    held_ |= 1u << b->number;
  } else {
    // The release carries the count of its press.
    if (last_.count > 0 && last_.button == b->number) count = last_.count;
    held_ &= ~(1u << b->number);
  }
  void* e = (*cg)->createMouseEvent(nullptr, down ? b->down : b->up, *p, b->number);
  if (e != nullptr) (*cg)->setIntegerField(e, kClickStateField, count);
  return (*cg)->send(e);
}

base::Error cgInput::Scroll(int dx, int dy) {
  auto cg = graphics();
  if (!cg.ok()) return cg.error();
  // The vertical wheel comes first. Thirds are cut toward zero and the horizontal sign is flipped:
  // dx 10 and dy 7 give wheels 2 and -3, while a dy of 2 gives 0.
  return (*cg)->send((*cg)->createScrollEvent(nullptr, kScrollPixels, 2, dy / 3, -dx / 3, 0));
}

base::Error cgInput::key(const coreGraphics& cg, std::uint16_t code) {
  // A failed press returns at once, so no release is posted for it.
  if (auto err = cg.send(cg.createKeyboardEvent(nullptr, code, true))) return err;
  return cg.send(cg.createKeyboardEvent(nullptr, code, false));
}

base::Error cgInput::Key(const std::string& name) {
  auto cg = graphics();
  if (!cg.ok()) return cg.error();
  auto code = virtualKey(name);
  if (!code) return ErrNotAvailable();
  return key(**cg, *code);
}

base::Error cgInput::TypeText(const std::string& text) {
  auto cg = graphics();
  if (!cg.ok()) return cg.error();
  const coreGraphics& g = **cg;
  auto lines = textChunks(text);
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (i > 0) {
      // Goes through Key and so through graphics() again: permission withdrawn while typing is
      // noticed at the next line break.
      if (auto err = Key("enter")) return err;
    }
    for (const auto& chunk : lines[i]) {
      for (bool down : {true, false}) {
        // Key code 0 is only a carrier; the attached string supplies the characters, on the press
        // and the release alike. An error ends the typing here, with the earlier chunks already
        // posted.
        void* e = g.createKeyboardEvent(nullptr, 0, down);
        if (e != nullptr) g.setUnicodeString(e, chunk.size(), chunk.data());
        if (auto err = g.send(e)) return err;
      }
    }
  }
  return {};
}

}  // namespace orvel::remote::detail
