// Linux: synthetic mouse and keyboard through the X11 XTest extension, with libX11 and libXtst
// opened at run time. Input is available exactly when a display that has XTest can be opened;
// with no display named the libraries are not even loaded.
// Everything else the remote commands ask of a Mac is not available here.
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "remote/detail.h"

namespace orvel::remote {

namespace detail {

namespace {

using Display = void;
using KeySym = unsigned long;
using Window = unsigned long;
using KeyCode = unsigned char;

constexpr KeySym kShiftL = 0xffe1;

struct namedKey {
  const char* name;
  KeySym sym;
};
constexpr namedKey kKeySyms[] = {
    {"enter", 0xff0d},  {"backspace", 0xff08}, {"tab", 0xff09},  {"escape", 0xff1b},
    {"space", 0x0020},  {"delete", 0xffff},    {"up", 0xff52},   {"down", 0xff54},
    {"left", 0xff51},   {"right", 0xff53},     {"home", 0xff50}, {"end", 0xff57},
    {"pageup", 0xff55}, {"pagedown", 0xff56},
};

// The Xlib and XTest functions used, bound by name.
struct x11 {
  Display* (*openDisplay)(const char*);
  int (*closeDisplay)(Display*);
  int (*setErrorHandler)(int (*)(Display*, void*));
  void (*setIOErrorExitHandler)(Display*, void (*)(Display*, void*), void*);  // may be null
  int (*sync)(Display*, int discard);
  KeyCode (*keysymToKeycode)(Display*, KeySym);
  KeySym* (*getKeyboardMapping)(Display*, KeyCode first, int count, int* perCode);
  int (*changeKeyboardMapping)(Display*, int first, int perCode, KeySym* syms, int count);
  int (*displayKeycodes)(Display*, int* min, int* max);
  int (*free)(void*);
  int (*queryExtension)(Display*, int*, int*, int*, int*);
  int (*fakeKey)(Display*, unsigned int keycode, int press, unsigned long delay);
  int (*fakeButton)(Display*, unsigned int button, int press, unsigned long delay);
  int (*fakeRelativeMotion)(Display*, int dx, int dy, unsigned long delay);
};

template <class F>
bool bindSymbol(void* lib, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  return slot != nullptr;
}

base::Result<x11> loadX11() {
  void* xlib = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
  if (xlib == nullptr) return base::Error::New(::dlerror());
  void* xtst = ::dlopen("libXtst.so.6", RTLD_LAZY | RTLD_LOCAL);
  if (xtst == nullptr) return base::Error::New(::dlerror());
  x11 x{};
  bool ok = bindSymbol(xlib, x.openDisplay, "XOpenDisplay") &&
            bindSymbol(xlib, x.closeDisplay, "XCloseDisplay") &&
            bindSymbol(xlib, x.setErrorHandler, "XSetErrorHandler") &&
            bindSymbol(xlib, x.sync, "XSync") &&
            bindSymbol(xlib, x.keysymToKeycode, "XKeysymToKeycode") &&
            bindSymbol(xlib, x.getKeyboardMapping, "XGetKeyboardMapping") &&
            bindSymbol(xlib, x.changeKeyboardMapping, "XChangeKeyboardMapping") &&
            bindSymbol(xlib, x.displayKeycodes, "XDisplayKeycodes") &&
            bindSymbol(xlib, x.free, "XFree") &&
            bindSymbol(xtst, x.queryExtension, "XTestQueryExtension") &&
            bindSymbol(xtst, x.fakeKey, "XTestFakeKeyEvent") &&
            bindSymbol(xtst, x.fakeButton, "XTestFakeButtonEvent") &&
            bindSymbol(xtst, x.fakeRelativeMotion, "XTestFakeRelativeMotionEvent");
  if (!ok) return base::Errorf("X11 could not be loaded: {}", ::dlerror());
  bindSymbol(xlib, x.setIOErrorExitHandler, "XSetIOErrorExitHandler");
  return x;
}

// Xlib's default handlers end the process; a failed fake event must only fail the event.
int ignoreXError(Display*, void*) { return 0; }
void markBroken(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

base::Error notAvailable(const base::Error& why) {
  return base::Error::WithCause(ErrNotAvailable().message() + ": " + why.message(),
                                ErrNotAvailable());
}

class linuxSystem final : public System {
 public:
  linuxSystem(base::Logger log, std::string display) : log_(log), display_(std::move(display)) {}

  remote::Caps Caps() override {
    std::lock_guard lock(mu_);
    return {"linux", connect().ok(), false, false, false};
  }

  bool Exists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  base::Error Media(const std::string&) override { return ErrNotAvailable(); }
  base::Error Open(const std::string&, const std::vector<std::string>&) override {
    return ErrNotAvailable();
  }
  base::Error Power(const std::string&) override { return ErrNotAvailable(); }
  base::Error SetVolume(int) override { return ErrNotAvailable(); }

  base::Error MouseMove(int dx, int dy) override {
    std::lock_guard lock(mu_);
    if (auto err = connect()) return err;
    x_.fakeRelativeMotion(dpy_, dx, dy, 0);
    return flush();
  }

  base::Error MouseButton(const std::string& name, bool down) override {
    std::lock_guard lock(mu_);
    if (auto err = connect()) return err;
    unsigned int b = name == "l" ? 1 : name == "m" ? 2 : name == "r" ? 3 : 0;
    if (b == 0) return ErrNotAvailable();
    x_.fakeButton(dpy_, b, down, 0);
    return flush();
  }

  // X scrolls in wheel clicks: buttons 4/5 up/down, 6/7 left/right.
  base::Error Scroll(int dx, int dy) override {
    std::lock_guard lock(mu_);
    if (auto err = connect()) return err;
    auto clicks = [](int v) { return v == 0 ? 0 : std::max(1, std::abs(v) / kPointsPerClick); };
    for (int i = 0; i < clicks(dy); i++) click(dy > 0 ? 4 : 5);
    for (int i = 0; i < clicks(dx); i++) click(dx > 0 ? 7 : 6);
    return flush();
  }

  base::Error Key(const std::string& name) override {
    std::lock_guard lock(mu_);
    if (auto err = connect()) return err;
    const namedKey* k = nullptr;
    for (const auto& x : kKeySyms) {
      if (name == x.name) k = &x;
    }
    if (k == nullptr) return ErrNotAvailable();
    if (auto err = typeSym(k->sym)) return err;
    return flush();
  }

  base::Error TypeText(const std::string& text) override {
    std::lock_guard lock(mu_);
    if (auto err = connect()) return err;
    auto lines = textChunks(text);
    for (std::size_t i = 0; i < lines.size(); i++) {
      if (i > 0) {
        if (auto err = typeSym(0xff0d)) return err;
      }
      for (const auto& chunk : lines[i]) {
        for (std::size_t u = 0; u < chunk.size(); u++) {
          std::uint32_t cp = chunk[u];
          if (cp >= 0xD800 && cp <= 0xDBFF && u + 1 < chunk.size()) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (chunk[++u] - 0xDC00);
          }
          // Latin-1 keysyms are the code points; others are 0x01000000 + the code point.
          KeySym sym = cp < 0x100 ? cp : 0x01000000 | cp;
          if (cp == '\r') sym = 0xff0d;
          if (auto err = typeSym(sym)) return err;
        }
      }
    }
    return flush();
  }

 private:
  static constexpr int kPointsPerClick = 40;

  // Loads the libraries once and opens the display when it is not open yet.
  base::Error connect() REQUIRES(mu_) {
    // With no display named there is nothing to open; the libraries are not worth loading
    // (a few milliseconds and some memory, on every headless machine).
    if (!loaded_ && display_.empty() && base::Getenv("DISPLAY").empty()) {
      return notAvailable(base::Errorf("no X display is named (DISPLAY is not set)"));
    }
    if (!loaded_) {
      loaded_ = true;
      auto x = loadX11();
      if (!x.ok()) {
        loadErr_ = x.error();
        log_.Printf("remote: {}", loadErr_);
      } else {
        x_ = *x;
        x_.setErrorHandler(ignoreXError);
      }
    }
    if (loadErr_) return notAvailable(loadErr_);
    if (dpy_ != nullptr && !broken_.load()) return {};
    // A broken connection is left as it is: closing it would touch the dead socket again.
    dpy_ = nullptr;
    spares_.clear();
    broken_.store(false);
    Display* d = x_.openDisplay(display_.empty() ? nullptr : display_.c_str());
    if (d == nullptr) {
      std::string name = display_.empty() ? base::Getenv("DISPLAY") : display_;
      return notAvailable(base::Errorf("cannot open display {}", base::Quote(name)));
    }
    int ev, er, major, minor;
    if (!x_.queryExtension(d, &ev, &er, &major, &minor)) {
      x_.closeDisplay(d);
      return notAvailable(base::Errorf("the display has no XTest extension"));
    }
    if (x_.setIOErrorExitHandler) x_.setIOErrorExitHandler(d, markBroken, &broken_);
    dpy_ = d;
    return {};
  }

  base::Error flush() REQUIRES(mu_) {
    x_.sync(dpy_, 0);
    if (broken_.load()) return base::Errorf("the X display connection broke");
    return {};
  }

  void click(unsigned int button) REQUIRES(mu_) {
    x_.fakeButton(dpy_, button, 1, 0);
    x_.fakeButton(dpy_, button, 0, 0);
  }

  // Presses and releases the key of a keysym; with Shift when it is the key's second symbol,
  // through a spare keycode mapped for the moment when no key has it.
  base::Error typeSym(KeySym sym) REQUIRES(mu_) {
    KeyCode code = x_.keysymToKeycode(dpy_, sym);
    bool shift = false;
    if (code != 0) {
      int per = 0;
      KeySym* syms = x_.getKeyboardMapping(dpy_, code, 1, &per);
      if (syms != nullptr) {
        if (syms[0] != sym && per > 1 && syms[1] == sym) shift = true;
        else if (syms[0] != sym) code = 0;
        x_.free(syms);
      }
    }
    if (code != 0) {
      KeyCode sc = shift ? x_.keysymToKeycode(dpy_, kShiftL) : 0;
      if (sc != 0) x_.fakeKey(dpy_, sc, 1, 0);
      x_.fakeKey(dpy_, code, 1, 0);
      x_.fakeKey(dpy_, code, 0, 0);
      if (sc != 0) x_.fakeKey(dpy_, sc, 0, 0);
      return {};
    }
    // Symbols no key has get one of a few spare keycodes. A mapping stays in place after its key
    // was pressed: clients read the new mapping only when they handle the change, which may be
    // after the key event, so clearing it at once would make them see no symbol at all.
    KeyCode spare = 0;
    for (const auto& slot : spares_) {
      if (slot.sym == sym) spare = slot.code;
    }
    if (spare == 0) {
      if (spares_.empty()) spares_ = spareKeycodes(kSpareSlots);
      if (spares_.empty()) return base::Errorf("no key can type U+{:04X}", sym & 0xFFFFFF);
      spareSlot& slot = spares_[nextSpare_++ % spares_.size()];
      slot.sym = sym;
      KeySym both[2] = {sym, sym};
      x_.changeKeyboardMapping(dpy_, slot.code, 2, both, 1);
      x_.sync(dpy_, 0);
      // Give clients a moment to take the new mapping before the key comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      spare = slot.code;
    }
    x_.fakeKey(dpy_, spare, 1, 0);
    x_.fakeKey(dpy_, spare, 0, 0);
    return {};
  }

  struct spareSlot {
    KeyCode code = 0;
    KeySym sym = 0;
  };
  static constexpr std::size_t kSpareSlots = 8;

  // Up to n of the highest keycodes that have no symbol.
  std::vector<spareSlot> spareKeycodes(std::size_t n) REQUIRES(mu_) {
    std::vector<spareSlot> out;
    int min = 0, max = 0;
    x_.displayKeycodes(dpy_, &min, &max);
    int per = 0;
    KeySym* syms = x_.getKeyboardMapping(dpy_, static_cast<KeyCode>(min), max - min + 1, &per);
    if (syms == nullptr) return out;
    for (int c = max; c >= min && out.size() < n; c--) {
      bool empty = true;
      for (int k = 0; k < per; k++) empty = empty && syms[(c - min) * per + k] == 0;
      if (empty) out.push_back({static_cast<KeyCode>(c), 0});
    }
    x_.free(syms);
    return out;
  }

  base::Logger log_;
  const std::string display_;
  std::mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  base::Error loadErr_ GUARDED_BY(mu_);
  x11 x_ GUARDED_BY(mu_){};
  Display* dpy_ GUARDED_BY(mu_) = nullptr;
  std::vector<spareSlot> spares_ GUARDED_BY(mu_);  // for dpy_
  std::size_t nextSpare_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> broken_{false};
};

}  // namespace

std::shared_ptr<System> NewLinuxSystem(base::Logger log, std::string display) {
  return std::make_shared<linuxSystem>(log, std::move(display));
}

}  // namespace detail

}  // namespace orvel::remote
