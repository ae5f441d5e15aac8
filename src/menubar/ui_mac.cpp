#include "menubar/ui_mac.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

#include "base/strings.h"
#include "menubar/ui_mac_detail.h"

namespace orvel::menubar {

namespace detail {

namespace {

constexpr NSInteger kAccessoryPolicy = 1;
constexpr CGFloat kVariableLength = -1;
constexpr NSInteger kScaleProportionallyDown = 0;
constexpr NSInteger kFloatingWindowLevel = 3;
constexpr NSInteger kFirstButton = 1000;
constexpr NSInteger kModalAborted = -1001;

class agentView final : public AgentView {
 public:
  explicit agentView(std::shared_ptr<agent::Agent> a) : a_(std::move(a)) {}
  agent::Status Status() const override { return a_ ? a_->Status() : agent::Status{}; }
  base::Time LastReport() const override { return a_ ? a_->LastReport() : base::Time{}; }
  bool ReposEnabled() const override { return a_ && a_->ReposEnabled(); }
  std::string LinkPage() const override { return a_ ? a_->LinkPage() : std::string(); }
  void Link() override {
    if (a_) a_->Link();
  }
  void ScanNow() override {
    if (a_) a_->ScanNow();
  }
  void RemoteChanged() override {
    if (a_) a_->RemoteChanged();
  }

 private:
  std::shared_ptr<agent::Agent> a_;
};

bool codeReady(const agent::Status& st) {
  return st.Phase == agent::PhaseWaiting && !st.UserCode.empty();
}

// Clears a flag however the scope is left.
struct clearOnExit {
  bool& flag;
  ~clearOnExit() { flag = false; }
};

}  // namespace

std::shared_ptr<AgentView> ViewOf(std::shared_ptr<agent::Agent> a) {
  return std::make_shared<agentView>(std::move(a));
}

Seams DefaultSeams(std::shared_ptr<agent::Agent> a) {
  Seams s;
  s.Agent = ViewOf(std::move(a));
  s.Run = [](const base::Context& ctx, const base::Command& c) {
    base::ProcessOptions po;
    po.argv.push_back(c.name);
    po.argv.insert(po.argv.end(), c.args.begin(), c.args.end());
    po.searchPath = false;
    po.mergeStderr = true;
    return base::RunProcess(ctx, po);
  };
  s.Now = [] { return base::Now(); };
  return s;
}

ui::ui(Bridge& bridge, Options opts, Seams seams)
    : b(bridge), o(std::move(opts)), s(std::move(seams)) {
  if (!s.Agent) s.Agent = ViewOf(nullptr);
  if (!s.Now) s.Now = [] { return base::Now(); };
}

ui::~ui() {
  stopRefresher();
  if (refresherThread.joinable()) refresherThread.join();
}

void ui::logf(const std::string& line) {
  if (o.Logf) o.Logf(line);
}

void ui::go(std::function<void()> fn) {
  if (s.Go) {
    s.Go(std::move(fn));
    return;
  }
  tasks.Go("menu task", std::move(fn));  // a failure to start one reaches the guard
}

base::Error ui::build() {
  Runtime& rt = b.rt;
  const Selectors& sel = b.sel;

  app = rt.send(b.cls("NSApplication"), sel.sharedApplication);
  if (app == nullptr) return base::Error::New("no NSApplication");
  rt.sendL(app, sel.setActivationPolicy, kAccessoryPolicy);

  Id bar = rt.send(b.cls("NSStatusBar"), sel.systemStatusBar);
  statusItem = rt.sendD(bar, sel.statusItemWithLength, kVariableLength);
  if (statusItem == nullptr) return base::Error::New("the menu bar gave no status item");
  rt.send(statusItem, sel.retain);

  button = rt.send(statusItem, sel.button);
  if (button == nullptr) return base::Error::New("the status item has no button");

  if (Id image = templateImage(o.Icon); image != nullptr) {
    rt.sendO(button, sel.setImage, image);
    rt.sendL(button, sel.setImageScaling, kScaleProportionallyDown);
  } else {
    rt.sendO(button, sel.setTitle, b.nsString("Orvel"));
  }

  Id menuObj =
      rt.sendO(rt.send(b.cls("NSMenu"), sel.alloc), sel.initWithTitle, b.nsString("Orvel Agent"));
  rt.sendB(menuObj, sel.setAutoenablesItems, false);
  rt.sendO(menuObj, sel.setDelegate, b.controller());

  // Built once; refresh only changes titles and flags.
  for (const appmodel::Item& it : menu(s.Agent->Status())) {
    Id item;
    if (it.Separator) {
      item = rt.send(b.cls("NSMenuItem"), sel.separatorItem);
    } else {
      item =
          rt.sendOSO(rt.send(b.cls("NSMenuItem"), sel.alloc), sel.initWithTitleActionKeyEquivalent,
                     b.nsString(it.Title), sel.orvelMenuAction, b.nsString(""));
      rt.sendO(item, sel.setTarget, b.controller());
      rt.sendL(item, sel.setTag, it.Action);
    }
    rt.sendO(menuObj, sel.addItem, item);
    items[it.Action] = item;
  }
  rt.sendO(statusItem, sel.setMenu, menuObj);
  return {};
}

std::vector<appmodel::Item> ui::menu(const agent::Status& st) {
  return appmodel::Menu(st, s.Agent->LastReport(), s.Now(), o.MacName, s.Agent->ReposEnabled(),
                        o.RemoteEnabled && o.RemoteEnabled(),
                        o.AutostartEnabled && o.AutostartEnabled());
}

Id ui::templateImage(const std::string& png) {
  Runtime& rt = b.rt;
  Id image = nullptr;
  if (!png.empty()) {
    Id data = rt.sendPL(b.cls("NSData"), b.sel.dataWithBytesLength, png.data(), png.size());
    image = rt.sendO(rt.send(b.cls("NSImage"), b.sel.alloc), b.sel.initWithData, data);
  }
  if (image == nullptr) {
    logf("menu bar: the icon could not be read; using a system symbol");
    image = rt.sendOO(b.cls("NSImage"), b.sel.imageWithSystemSymbolName,
                      b.nsString("desktopcomputer"), b.nsString("Orvel Agent"));
  }
  if (image == nullptr) return nullptr;
  rt.sendB(image, b.sel.setTemplate, true);
  return image;
}

void ui::refresh() {
  Runtime& rt = b.rt;
  const Selectors& sel = b.sel;
  const agent::Status st = s.Agent->Status();
  for (const appmodel::Item& it : menu(st)) {
    Id item = items[it.Action];
    if (it.Separator || item == nullptr) continue;
    rt.sendO(item, sel.setTitle, b.nsString(it.Title));
    rt.sendB(item, sel.setEnabled, it.Enabled);
    rt.sendB(item, sel.setHidden, it.Hidden);
    rt.sendL(item, sel.setState, it.Checked ? 1 : 0);
  }
  rt.sendO(button, sel.setToolTip, b.nsString(appmodel::Tooltip(st)));

  const bool ready = codeReady(st);
  if (codeOpen) {
    if (ready && st.UserCode == codeShown) return;
    // showCode sees the change once its alert is gone.
    rt.send(app, sel.abortModal);
    return;
  }
  if (alertOpen) return;
  if (wantCode && ready) {
    wantCode = false;
    b.onMain([this] { showCode(); });
  } else if (linkAsked && st.Phase == agent::PhaseLinked) {
    linkAsked = false;
    b.onMain([this, name = st.Name] { linkedAlert(name); });
  }
}

void ui::linkedAlert(const std::string& name) {
  if (alertOpen) {
    // Another alert got in first: announce the link at a later refresh.
    linkAsked = true;
    return;
  }
  (void)alert(appmodel::LinkedAlert(name));
}

void ui::started() {
  if (startedOnce) return;
  startedOnce = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stopRefresher = cancel;
  refresherThread = base::NamedThread("menu refresh", [this, ctx = ctx] { refresher(ctx); });
  if (o.OfferMove && o.Move) b.onMain([this] { offerMove(); });
  if (o.LinkNow) {
    wantCode = true;
    linkAsked = true;
    b.onMain([this] { refresh(); });
  }
}

void ui::refresher(const base::Context& ctx) {
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + s.Tick;
  while (!ctx.done()) {
    auto left = std::max<base::Duration>(next - clock::now(), base::Duration::zero());
    bool ticked;
    if (o.Changed) {
      base::Signal::Woke w = o.Changed->wait(ctx, left);
      if (w == base::Signal::Woke::kDone) return;
      ticked = w == base::Signal::Woke::kTimeout;
    } else {
      if (ctx.wait_for(left)) return;
      ticked = true;
    }
    if (ticked) {
      while (next <= clock::now()) next += s.Tick;
    }
    b.onMain([this] { refresh(); });
  }
}

void ui::show() {
  if (o.BeforeShow && o.BeforeShow()) return;
  if (alertOpen) {
    activate(b);
    return;
  }
  const agent::Status st = s.Agent->Status();
  if (st.Phase == agent::PhaseNotLinked) {
    action(appmodel::ActionLink);
  } else if (st.Pairing) {
    wantCode = true;
    linkAsked = true;
    refresh();
  } else {
    b.rt.sendO(button, b.sel.performClick, nullptr);
  }
}

void ui::showCode() {
  if (alertOpen) {
    // The code waits for the open alert to close and the next refresh.
    wantCode = true;
    return;
  }
  for (;;) {
    const agent::Status st = s.Agent->Status();
    if (!codeReady(st)) {
      if (linkAsked && st.Phase == agent::PhaseLinked) {
        linkAsked = false;
        (void)alert(appmodel::LinkedAlert(st.Name));
      }
      refresh();
      return;
    }
    int r;
    {
      codeOpen = true;
      codeShown = st.UserCode;
      clearOnExit c{codeOpen};
      r = alert(appmodel::CodeAlert(st.UserCode));
    }
    switch (r) {
      case 0:
        copyText(agent::FormatUserCode(st.UserCode));
        return;
      case 1:
        if (std::string page = s.Agent->LinkPage(); !page.empty() && o.OpenURL) {
          go([open = o.OpenURL, page] { (void)open(page); });
        }
        return;
      case 2:
        return;
      default: {
        // Aborted: show the new code, or what replaced it. An alert that ended for another
        // reason while the same code stands is not shown again, so a failing alert cannot spin.
        const agent::Status now = s.Agent->Status();
        if (codeReady(now) && now.UserCode == codeShown) return;
        break;
      }
    }
  }
}

void ui::action(NSInteger tag) {
  switch (tag) {
    case appmodel::ActionLink:
      wantCode = true;
      linkAsked = true;
      s.Agent->Link();
      refresh();
      break;
    case appmodel::ActionShowCode:
      wantCode = true;
      refresh();
      break;
    case appmodel::ActionOpenService:
      if (o.OpenURL) go([open = o.OpenURL, url = o.OrvelURL] { (void)open(url); });
      break;
    case appmodel::ActionScanNow:
      s.Agent->ScanNow();
      break;
    case appmodel::ActionRemote:
      remote();
      break;
    case appmodel::ActionRemoteApps:
      if (!o.EditRemoteApps) break;
      go([this, edit = o.EditRemoteApps] {
        if (base::Error err = edit(); err) {
          b.onMain(
              [this, err] { (void)alert(appmodel::ErrorAlert(appmodel::kRemoteAppsFailed, err)); });
        }
      });
      break;
    case appmodel::ActionAutostart: {
      const bool on = o.AutostartEnabled && o.AutostartEnabled();
      if (!o.SetAutostart) break;
      go([this, set = o.SetAutostart, on] {
        base::Error err = set(!on);
        b.onMain([this, err] {
          if (err) (void)alert(appmodel::ErrorAlert(appmodel::kAutostartSwitchFailed, err));
          refresh();
        });
      });
      break;
    }
    case appmodel::ActionUninstall:
      uninstall();
      break;
    case appmodel::ActionQuit:
      if (o.Quit) go(o.Quit);
      break;
    default:
      break;
  }
}

void ui::remote() {
  const bool wasOn = o.RemoteEnabled && o.RemoteEnabled();
  if (!wasOn && alert(appmodel::RemoteConfirm()) != 0) return;
  if (o.SetRemote) {
    if (base::Error err = o.SetRemote(!wasOn); err) {
      (void)alert(appmodel::ErrorAlert(appmodel::kRemoteSwitchFailed, err));
    }
  }
  s.Agent->RemoteChanged();
  refresh();
  if (!wasOn && o.RemoteEnabled && o.RemoteEnabled() && !accessibilityTrusted()) {
    if (!accessibilityPrompted) {
      accessibilityPrompted = true;
      // Where it cannot be asked, the app's alert below still leads the owner there.
      (void)promptAccessibility();
    }
    if (alert(appmodel::AccessibilityAlert()) == 0) go([this] { openAccessibilitySettings(); });
  }
}

void ui::uninstall() {
  if (alert(appmodel::UninstallConfirm()) != 0) return;
  if (o.Uninstall) {
    if (base::Error err = o.Uninstall(); err) {
      (void)alert(appmodel::ErrorAlert(appmodel::kUninstallIncomplete, err));
    }
  }
  const bool trashed = !o.TrashPath.empty() && trash(o.TrashPath);
  (void)alert(appmodel::UninstalledAlert(trashed));
  if (o.Quit) go(o.Quit);
}

void ui::offerMove() {
  if (alert(appmodel::MoveAlert()) != 0) return;
  if (!o.Move) return;
  if (base::Error err = o.Move(); err) (void)alert(appmodel::MoveFailedAlert(err));
}

int ui::alert(const appmodel::Alert& a) {
  if (alertOpen) return -1;
  alertOpen = true;
  clearOnExit c{alertOpen};
  return runAlert(b, a.Title, a.Message, a.Buttons);
}

void ui::copyText(const std::string& text) {
  Runtime& rt = b.rt;
  Id pb = rt.send(b.cls("NSPasteboard"), b.sel.generalPasteboard);
  rt.send(pb, b.sel.clearContents);
  (void)rt.sendBoolOO(pb, b.sel.setStringForType, b.nsString(text),
                      b.nsString("public.utf8-plain-text"));
}

bool ui::trash(const std::string& path) {
  Runtime& rt = b.rt;
  Id url = rt.sendO(b.cls("NSURL"), b.sel.fileURLWithPath, b.nsString(path));
  Id fm = rt.send(b.cls("NSFileManager"), b.sel.defaultManager);
  const bool ok = rt.sendBoolOPP(fm, b.sel.trashItemAtURL, url, nullptr, nullptr);
  if (!ok) logf(fmt::format("could not put {} in the Trash", path));
  return ok;
}

bool ui::accessibilityTrusted() {
  void* lib = b.rt.open(kApplicationServicesPath, RTLD_LAZY | RTLD_GLOBAL);
  if (lib == nullptr) return false;
  void* fn = b.rt.symbol(lib, "AXIsProcessTrusted");
  if (fn == nullptr) return false;
  return reinterpret_cast<unsigned char (*)()>(fn)() != 0;
}

bool ui::promptAccessibility() {
  void* lib = b.rt.open(kApplicationServicesPath, RTLD_LAZY | RTLD_GLOBAL);
  if (lib == nullptr) return false;
  // ApplicationServices brings CoreFoundation, whose dictionary carries the prompt option.
  using createDict =
      const void* (*)(const void* allocator, const void** keys, const void** values, long count,
                      const void* keyCallBacks, const void* valueCallBacks);
  auto trustedWith = reinterpret_cast<unsigned char (*)(const void*)>(
      b.rt.symbol(lib, "AXIsProcessTrustedWithOptions"));
  auto promptKey = static_cast<const void* const*>(b.rt.symbol(lib, "kAXTrustedCheckOptionPrompt"));
  auto yes = static_cast<const void* const*>(b.rt.symbol(lib, "kCFBooleanTrue"));
  auto create = reinterpret_cast<createDict>(b.rt.symbol(lib, "CFDictionaryCreate"));
  void* keyCallBacks = b.rt.symbol(lib, "kCFTypeDictionaryKeyCallBacks");
  void* valueCallBacks = b.rt.symbol(lib, "kCFTypeDictionaryValueCallBacks");
  auto release = reinterpret_cast<void (*)(const void*)>(b.rt.symbol(lib, "CFRelease"));
  if (trustedWith == nullptr || promptKey == nullptr || yes == nullptr || create == nullptr ||
      keyCallBacks == nullptr || valueCallBacks == nullptr || release == nullptr) {
    return false;
  }
  const void* keys[] = {*promptKey};
  const void* values[] = {*yes};
  const void* options = create(nullptr, keys, values, 1, keyCallBacks, valueCallBacks);
  if (options == nullptr) return false;
  (void)trustedWith(options);
  release(options);
  return true;
}

void ui::openAccessibilitySettings() {
  if (!s.Run) return;
  base::ProcessResult r =
      s.Run(base::Context::Background(), base::Command{"/usr/bin/open", {kAccessibilityPane}});
  if (r.err) {
    logf(fmt::format("could not open System Settings: {} {}", r.err,
                     base::ForLog(base::TrimSpace(r.output))));
  }
}

void activate(Bridge& b) {
  Id app = b.rt.send(b.cls("NSApplication"), b.sel.sharedApplication);
  if (b.rt.sendBoolS(app, b.sel.respondsToSelector, b.sel.activate)) {
    b.rt.send(app, b.sel.activate);
  } else {
    b.rt.sendB(app, b.sel.activateIgnoringOtherApps, true);
  }
}

int runAlert(Bridge& b, const std::string& title, const std::string& message,
             const std::vector<std::string>& buttons) {
  Runtime& rt = b.rt;
  const Selectors& sel = b.sel;
  activate(b);
  Id a = rt.send(rt.send(b.cls("NSAlert"), sel.alloc), sel.init);
  if (a == nullptr) return -1;
  struct releaser {
    Runtime& rt;
    Id a;
    Sel release;
    ~releaser() { rt.send(a, release); }
  } rel{rt, a, sel.release};

  rt.sendO(a, sel.setMessageText, b.nsString(title));
  rt.sendO(a, sel.setInformativeText, b.nsString(message));
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    Id button = rt.sendO(a, sel.addButtonWithTitle, b.nsString(buttons[i]));
    if (buttons.size() >= 2 && i + 1 == buttons.size()) {
      rt.sendO(button, sel.setKeyEquivalent, b.nsString("\x1b"));
    }
  }
  if (Id window = rt.send(a, sel.window); window != nullptr) {
    rt.sendL(window, sel.setLevel, kFloatingWindowLevel);
  }
  const NSInteger r = rt.sendLongResult(a, sel.runModal);
  if (r == kModalAborted) return -1;
  return static_cast<int>(r - kFirstButton);
}

base::Error run(Bridge& b, const Options& o, Seams s) {
  if (base::Error e = b.load(); e) return e;
  ui* u = nullptr;
  {
    // The event loop makes pools of its own; the set-up before it needs one too.
    Pool pool(b);
    auto made = std::make_unique<ui>(b, o, std::move(s));
    if (base::Error e = made->build(); e) return e;
    u = made.get();
    b.publish(std::move(made));
    u->refresh();
    b.rt.sendO(u->app, b.sel.setDelegate, b.controller());
    u->logf("menu bar: icon shown");
  }
  b.rt.send(u->app, b.sel.run);
  return {};
}

base::Error warn(Bridge& b, const std::string& title, const std::string& message) {
  if (base::Error e = b.load(); e) return e;
  Pool pool(b);
  Id app = b.rt.send(b.cls("NSApplication"), b.sel.sharedApplication);
  if (app == nullptr) return base::Error::New("no NSApplication");
  b.rt.sendL(app, b.sel.setActivationPolicy, kAccessoryPolicy);
  (void)runAlert(b, title, message, {"OK"});
  return {};
}

}  // namespace detail

namespace {

// Nothing is thrown out of the interface.
template <class F>
base::Error noThrow(Bridge& b, F&& f) {
  ExceptionScope scope(b);
  try {
    return f();
  } catch (const std::exception& e) {
    return base::Errorf("menu bar: {}", e.what());
  } catch (...) {
    return base::Errorf("menu bar: {}", scope.caught());
  }
}

}  // namespace

base::Error Run(const Options& options) {
  Bridge& b = processBridge();
  return noThrow(b, [&]() -> base::Error {
    if (base::Error e = detail::run(b, options, detail::DefaultSeams(options.Agent)); e) return e;
    return base::Error::New("the application's event loop ended");
  });
}

base::Error Warn(const std::string& title, const std::string& message) {
  Bridge& b = processBridge();
  return noThrow(b, [&] { return detail::warn(b, title, message); });
}

void Show() { processBridge().show(); }

}  // namespace orvel::menubar
