#include "menubar/bridge.h"

#include <dlfcn.h>

#include <exception>
#include <string>

#include "base/strings.h"

namespace orvel::menubar {

const SelectorName kSelectorTable[59] = {
    {"alloc", &Selectors::alloc},
    {"init", &Selectors::init},
    {"new", &Selectors::new_},
    {"retain", &Selectors::retain},
    {"release", &Selectors::release},
    {"drain", &Selectors::drain},
    {"respondsToSelector:", &Selectors::respondsToSelector},
    {"stringWithUTF8String:", &Selectors::stringWithUTF8String},
    {"arrayWithObject:", &Selectors::arrayWithObject},
    {"dataWithBytes:length:", &Selectors::dataWithBytesLength},
    {"performSelectorOnMainThread:withObject:waitUntilDone:modes:",
     &Selectors::performSelectorOnMainThread},
    {"sharedApplication", &Selectors::sharedApplication},
    {"setActivationPolicy:", &Selectors::setActivationPolicy},
    {"setDelegate:", &Selectors::setDelegate},
    {"run", &Selectors::run},
    {"activate", &Selectors::activate},
    {"activateIgnoringOtherApps:", &Selectors::activateIgnoringOtherApps},
    {"abortModal", &Selectors::abortModal},
    {"systemStatusBar", &Selectors::systemStatusBar},
    {"statusItemWithLength:", &Selectors::statusItemWithLength},
    {"button", &Selectors::button},
    {"setImage:", &Selectors::setImage},
    {"setImageScaling:", &Selectors::setImageScaling},
    {"setTemplate:", &Selectors::setTemplate},
    {"setToolTip:", &Selectors::setToolTip},
    {"setMenu:", &Selectors::setMenu},
    {"performClick:", &Selectors::performClick},
    {"initWithData:", &Selectors::initWithData},
    {"imageWithSystemSymbolName:accessibilityDescription:", &Selectors::imageWithSystemSymbolName},
    {"initWithTitle:", &Selectors::initWithTitle},
    {"setAutoenablesItems:", &Selectors::setAutoenablesItems},
    {"addItem:", &Selectors::addItem},
    {"separatorItem", &Selectors::separatorItem},
    {"initWithTitle:action:keyEquivalent:", &Selectors::initWithTitleActionKeyEquivalent},
    {"setTarget:", &Selectors::setTarget},
    {"setTag:", &Selectors::setTag},
    {"tag", &Selectors::tag},
    {"setTitle:", &Selectors::setTitle},
    {"setEnabled:", &Selectors::setEnabled},
    {"setHidden:", &Selectors::setHidden},
    {"setState:", &Selectors::setState},
    {"setMessageText:", &Selectors::setMessageText},
    {"setInformativeText:", &Selectors::setInformativeText},
    {"addButtonWithTitle:", &Selectors::addButtonWithTitle},
    {"setKeyEquivalent:", &Selectors::setKeyEquivalent},
    {"window", &Selectors::window},
    {"setLevel:", &Selectors::setLevel},
    {"runModal", &Selectors::runModal},
    {"generalPasteboard", &Selectors::generalPasteboard},
    {"clearContents", &Selectors::clearContents},
    {"setString:forType:", &Selectors::setStringForType},
    {"fileURLWithPath:", &Selectors::fileURLWithPath},
    {"defaultManager", &Selectors::defaultManager},
    {"trashItemAtURL:resultingItemURL:error:", &Selectors::trashItemAtURL},
    {"orvelDrain:", &Selectors::orvelDrain},
    {"orvelMenuAction:", &Selectors::orvelMenuAction},
    {"menuWillOpen:", &Selectors::menuWillOpen},
    {"applicationDidFinishLaunching:", &Selectors::applicationDidFinishLaunching},
    {"applicationShouldHandleReopen:hasVisibleWindows:", &Selectors::applicationShouldHandleReopen},
};

namespace {

// The runtime calls the controller's methods with nothing but the controller itself: this finds
// the bridge that made it.
std::mutex registryMu;
std::vector<std::pair<Id, Bridge*>> registry GUARDED_BY(registryMu);

void enroll(Id controller, Bridge* b) {
  std::lock_guard<std::mutex> g(registryMu);
  registry.emplace_back(controller, b);
}

void withdraw(Bridge* b) {
  std::lock_guard<std::mutex> g(registryMu);
  std::erase_if(registry, [b](const auto& e) { return e.second == b; });
}

Bridge* bridgeOf(Id controller) {
  std::lock_guard<std::mutex> g(registryMu);
  for (const auto& [c, b] : registry) {
    if (c == controller) return b;
  }
  return nullptr;
}

void drainImp(Id self, Sel, Id) {
  if (Bridge* b = bridgeOf(self)) b->drain();
}

void menuActionImp(Id self, Sel, Id sender) {
  Bridge* b = bridgeOf(self);
  if (b == nullptr) return;
  b->guard("a menu item", [b, sender] {
    if (Interface* i = b->current()) i->action(b->rt.sendLongResult(sender, b->sel.tag));
  });
}

void menuWillOpenImp(Id self, Sel, Id) {
  Bridge* b = bridgeOf(self);
  if (b == nullptr) return;
  b->guard("menuWillOpen", [b] {
    if (Interface* i = b->current()) i->refresh();
  });
}

void didFinishLaunchingImp(Id self, Sel, Id) {
  Bridge* b = bridgeOf(self);
  if (b == nullptr) return;
  b->guard("applicationDidFinishLaunching", [b] {
    if (Interface* i = b->current()) i->started();
  });
}

ObjcBool shouldHandleReopenImp(Id self, Sel, Id, ObjcBool) {
  if (Bridge* b = bridgeOf(self)) b->guard("applicationShouldHandleReopen", [b] { b->show(); });
  return ObjcBool(false);
}

// A C++ catch (...) cannot see an Objective-C exception object, so the runtime's preprocessor
// keeps the last one thrown inside an ExceptionScope on this thread, retained until that scope
// ends.
struct exceptionWatch {
  Bridge* bridge = nullptr;  // inside a scope of this bridge; null outside any scope
  Id last = nullptr;
};
thread_local exceptionWatch watch;
std::atomic<ExceptionPreprocessor> chainedPreprocessor{nullptr};

Id preprocessException(Id exception) {
  if (Bridge* b = watch.bridge; b != nullptr && exception != nullptr) {
    b->rt.send(exception, b->sel.retain);
    if (watch.last != nullptr) b->rt.send(watch.last, b->sel.release);
    watch.last = exception;
  }
  ExceptionPreprocessor next = chainedPreprocessor.load(std::memory_order_acquire);
  return next != nullptr ? next(exception) : exception;
}

}  // namespace

Bridge::Bridge(Runtime& r) : rt(r) { registerSelectors(); }

Bridge::~Bridge() {
  withdraw(this);
  current_.store(nullptr, std::memory_order_release);
  owned_.reset();
  std::lock_guard<std::mutex> g(mu_);
  queue_.clear();
}

void Bridge::registerSelectors() {
  for (const SelectorName& s : kSelectorTable) sel.*s.field = rt.registerName(s.name);
}

base::Error Bridge::load() {
  std::call_once(loadOnce_, [this] { loadResult_ = doLoad(); });
  return loadResult_;
}

base::Error Bridge::doLoad() {
  if (rt.open(kAppKitPath, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    return base::Wrapf(base::Error::New(rt.lastError()), "loading AppKit");
  }
  if (base::Error e = rt.ready(); e) return base::Wrapf(e, "loading AppKit");
  // The runtime may only have come with AppKit.
  if (sel.orvelDrain == nullptr) registerSelectors();
  Pool pool(*this);

  for (const char* name :
       {"NSApplication", "NSStatusBar", "NSMenu", "NSMenuItem", "NSAlert", "NSImage", "NSString"}) {
    if (rt.getClass(name) == nullptr) return base::Errorf("AppKit has no class {}", name);
  }

  auto classError = [](std::string why) {
    return base::Wrapf(base::Error::New(std::move(why)), "making the controller class");
  };
  Id super = rt.getClass("NSObject");
  if (super == nullptr) return classError("no class NSObject");
  Id cls = rt.allocateClassPair(super, kControllerClass);
  if (cls == nullptr)
    return classError(fmt::format("the runtime refused the class {}", kControllerClass));
  const std::string objectTypes = "v@:@";
  const std::string reopenTypes = fmt::format("{0}@:@{0}", kBoolEncoding);
  struct method {
    Sel op;
    Imp imp;
    const std::string& types;
    const char* name;
  };
  const method methods[] = {
      {sel.orvelDrain, reinterpret_cast<Imp>(&drainImp), objectTypes, "orvelDrain:"},
      {sel.orvelMenuAction, reinterpret_cast<Imp>(&menuActionImp), objectTypes, "orvelMenuAction:"},
      {sel.menuWillOpen, reinterpret_cast<Imp>(&menuWillOpenImp), objectTypes, "menuWillOpen:"},
      {sel.applicationDidFinishLaunching, reinterpret_cast<Imp>(&didFinishLaunchingImp),
       objectTypes, "applicationDidFinishLaunching:"},
      {sel.applicationShouldHandleReopen, reinterpret_cast<Imp>(&shouldHandleReopenImp),
       reopenTypes, "applicationShouldHandleReopen:hasVisibleWindows:"},
  };
  for (const method& m : methods) {
    if (!rt.addMethod(cls, m.op, m.imp, m.types.c_str())) {
      return classError(fmt::format("the runtime refused the method {}", m.name));
    }
  }
  rt.registerClassPair(cls);

  Id controller = rt.send(cls, sel.new_);
  if (controller == nullptr) return classError("new gave no controller");

  Id modes =
      rt.sendO(rt.getClass("NSArray"), sel.arrayWithObject, nsString("kCFRunLoopCommonModes"));
  rt.send(modes, sel.retain);
  commonModes_ = modes;

  if (ExceptionPreprocessor old = rt.setExceptionPreprocessor(&preprocessException);
      old != nullptr && old != &preprocessException) {
    chainedPreprocessor.store(old, std::memory_order_release);
  }

  enroll(controller, this);
  controller_.store(controller, std::memory_order_release);
  return {};
}

Id Bridge::cls(const char* name) { return rt.getClass(name); }

Id Bridge::nsString(std::string_view text) {
  std::string bytes(text);  // the terminating zero byte
  return rt.sendP(rt.getClass("NSString"), sel.stringWithUTF8String, bytes.c_str());
}

void Bridge::onMain(std::function<void()> fn) {
  Id ctl = controller();
  if (ctl == nullptr) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(fn));
  }
  // A thread of our own has no autorelease pool; the send may autorelease.
  Pool pool(*this);
  rt.sendSOBO(ctl, sel.performSelectorOnMainThread, sel.orvelDrain, nullptr, false, commonModes_);
}

void Bridge::drain() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> g(mu_);
    work.swap(queue_);
  }
  for (const auto& fn : work) guard("a queued call", fn);
}

void Bridge::show() {
  if (controller() == nullptr) return;
  onMain([this] {
    if (Interface* i = current()) i->show();
  });
}

void Bridge::guard(const char* place, const std::function<void()>& fn) {
  ExceptionScope scope(*this);
  try {
    fn();
  } catch (const std::exception& e) {
    logf("menu bar: panic in {}: {}", place, e.what());
  } catch (...) {
    logf("menu bar: panic in {}: {}", place, scope.caught());
  }
}

ExceptionScope::ExceptionScope(Bridge& b)
    : b_(b), outerBridge_(watch.bridge), outerLast_(watch.last) {
  watch = {&b, nullptr};
}

ExceptionScope::~ExceptionScope() {
  if (watch.last != nullptr) b_.rt.send(watch.last, b_.sel.release);
  watch = {outerBridge_, outerLast_};
}

std::string ExceptionScope::caught() const { return b_.describeException(watch.last); }

std::string Bridge::describeException(Id exception) {
  if (exception == nullptr) return "an exception that is not a std::exception";
  auto field = [&](const char* name) -> std::string {
    Sel op = rt.registerName(name);
    if (!rt.sendBoolS(exception, sel.respondsToSelector, op)) return {};
    const char* text = rt.sendTextResult(rt.send(exception, op), rt.registerName("UTF8String"));
    return text != nullptr ? text : "";
  };
  // Both come from the system or other code, so they reach the log escaped and cut.
  const std::string name = base::ForLog(field("name"));
  const std::string reason = base::ForLog(field("reason"));
  if (name.empty() && reason.empty()) return "an Objective-C exception";
  if (name.empty() || reason.empty()) return name + reason;
  return name + ": " + reason;
}

void Bridge::publish(std::unique_ptr<Interface> ui) {
  Interface* p = ui.get();
  std::unique_ptr<Interface> old = std::move(owned_);
  owned_ = std::move(ui);
  current_.store(p, std::memory_order_release);
  old.reset();
}

Pool::Pool(Bridge& b) : b_(b) {
  if (Id cls = b.rt.getClass("NSAutoreleasePool"); cls != nullptr)
    pool_ = b.rt.send(cls, b.sel.new_);
}

Pool::~Pool() {
  if (pool_ != nullptr) b_.rt.send(pool_, b_.sel.drain);
}

Bridge& processBridge() {
  static auto* b = new Bridge(SystemRuntime());
  return *b;
}

base::Error load() { return processBridge().load(); }

void onMain(std::function<void()> fn) { processBridge().onMain(std::move(fn)); }

}  // namespace orvel::menubar
