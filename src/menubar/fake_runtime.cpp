#include "menubar/fake_runtime.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

#include "menubar/bridge.h"

namespace orvel::menubar {

FakeRuntime* FakeRuntime::active = nullptr;

namespace {

unsigned char fakeAXIsProcessTrusted() {
  return FakeRuntime::active != nullptr && FakeRuntime::active->axTrusted ? 1 : 0;
}

// CoreFoundation's pieces of the prompt option: a one-entry dictionary of a key and a value.
struct fakeDict {
  const void* key;
  const void* value;
};
const char fakePromptKeyObj = 0, fakeTrueObj = 0;
const void* const fakePromptKey = &fakePromptKeyObj;
const void* const fakeTrue = &fakeTrueObj;
const int fakeCallBacks[2] = {};

const void* fakeCFDictionaryCreate(const void*, const void** keys, const void** values, long n,
                                   const void* kcb, const void* vcb) {
  if (n != 1 || kcb != &fakeCallBacks[0] || vcb != &fakeCallBacks[1]) return nullptr;
  if (FakeRuntime::active != nullptr) FakeRuntime::active->axDictionaries++;
  return new fakeDict{keys[0], values[0]};
}
void fakeCFRelease(const void* d) {
  if (FakeRuntime::active != nullptr) FakeRuntime::active->axDictionaries--;
  delete static_cast<const fakeDict*>(d);
}
unsigned char fakeAXIsProcessTrustedWithOptions(const void* options) {
  const auto* d = static_cast<const fakeDict*>(options);
  if (FakeRuntime::active != nullptr && d != nullptr && d->key == fakePromptKey &&
      d->value == fakeTrue) {
    FakeRuntime::active->axPrompts++;
  }
  return fakeAXIsProcessTrusted();
}

}  // namespace

struct FakeRuntime::Obj {
  Obj* isa = nullptr;  // the class of an instance; nil for a class
  bool isClass = false;
  bool registered = false;  // a class that getClass finds
  std::string name;         // a class's name
  Obj* super = nullptr;
  std::map<std::string, Imp> methods;  // a class's added methods
  std::string text;                    // NSString, NSData bytes, NSURL path
  std::vector<Obj*> elems;             // NSArray, NSMenu items, NSAlert buttons
  std::map<std::string, Value> props;
  bool separator = false;
  int retains = 1;
};

FakeRuntime::FakeRuntime() {
  for (const char* n : {"NSObject", "NSString", "NSArray", "NSData", "NSAutoreleasePool",
                        "NSApplication", "NSStatusBar", "NSStatusItem", "NSStatusBarButton",
                        "NSMenu", "NSMenuItem", "NSAlert", "NSButton", "NSWindow", "NSImage",
                        "NSPasteboard", "NSURL", "NSFileManager", "NSException"}) {
    auto o = std::make_unique<Obj>();
    o->isClass = true;
    o->registered = true;
    o->name = n;
    classes_[n] = o.get();
    objects_.push_back(std::move(o));
  }
  for (auto& [n, c] : classes_) {
    if (n != "NSObject") c->super = classes_["NSObject"];
  }
  active = this;
}

FakeRuntime::~FakeRuntime() {
  if (active == this) active = nullptr;
}

FakeRuntime::Obj* FakeRuntime::make(Obj* cls) {
  auto o = std::make_unique<Obj>();
  o->isa = cls;
  Obj* p = o.get();
  objects_.push_back(std::move(o));
  return p;
}

FakeRuntime::Obj* FakeRuntime::classNamed(const std::string& n) {
  auto it = classes_.find(n);
  return it == classes_.end() ? nullptr : it->second;
}

Imp FakeRuntime::findMethod(Obj* cls, const std::string& sel) const {
  for (Obj* c = cls; c != nullptr; c = c->super) {
    if (auto it = c->methods.find(sel); it != c->methods.end()) return it->second;
  }
  return nullptr;
}

// Loader

void* FakeRuntime::open(const char* path, int flags) {
  std::lock_guard<std::mutex> g(mu_);
  opened_.emplace_back(path, flags);
  std::string p = path;
  if (p == kAppKitPath && !appKitMissing) return &appKitHandle_;
  if (p.find("ApplicationServices.framework") != std::string::npos && axAvailable) {
    return &axHandle_;
  }
  lastError_ = fmt::format("dlopen({}, {}): image not found", p, flags);
  return nullptr;
}

void* FakeRuntime::symbol(void* lib, const char* name) {
  if (lib != &axHandle_) return nullptr;
  const std::string n = name;
  if (n == "AXIsProcessTrusted") return reinterpret_cast<void*>(&fakeAXIsProcessTrusted);
  if (n == "AXIsProcessTrustedWithOptions" && !axPromptMissing) {
    return reinterpret_cast<void*>(&fakeAXIsProcessTrustedWithOptions);
  }
  if (n == "kAXTrustedCheckOptionPrompt") return const_cast<void**>(&fakePromptKey);
  if (n == "kCFBooleanTrue") return const_cast<void**>(&fakeTrue);
  if (n == "CFDictionaryCreate") return reinterpret_cast<void*>(&fakeCFDictionaryCreate);
  if (n == "kCFTypeDictionaryKeyCallBacks") return const_cast<int*>(&fakeCallBacks[0]);
  if (n == "kCFTypeDictionaryValueCallBacks") return const_cast<int*>(&fakeCallBacks[1]);
  if (n == "CFRelease") return reinterpret_cast<void*>(&fakeCFRelease);
  return nullptr;
}

std::string FakeRuntime::lastError() {
  std::lock_guard<std::mutex> g(mu_);
  return lastError_;
}

// Object runtime

Id FakeRuntime::getClass(const char* name) {
  std::lock_guard<std::mutex> g(mu_);
  if (missingClasses.count(name) != 0) return nullptr;
  Obj* c = classNamed(name);
  return c != nullptr && c->registered ? id(c) : nullptr;
}

Sel FakeRuntime::registerName(const char* name) {
  std::lock_guard<std::mutex> g(mu_);
  registered_.emplace_back(name);
  const std::string& s = *selectors_.insert(name).first;
  return reinterpret_cast<Sel>(const_cast<std::string*>(&s));
}

Id FakeRuntime::allocateClassPair(Id super, const char* name) {
  std::lock_guard<std::mutex> g(mu_);
  ++classAllocations_;
  if (refuseClass || classNamed(name) != nullptr) return nullptr;
  auto o = std::make_unique<Obj>();
  o->isClass = true;
  o->name = name;
  o->super = obj(super);
  classes_[name] = o.get();
  Obj* p = o.get();
  objects_.push_back(std::move(o));
  return id(p);
}

bool FakeRuntime::addMethod(Id cls, Sel op, Imp imp, const char* types) {
  std::lock_guard<std::mutex> g(mu_);
  Obj* c = obj(cls);
  if (c == nullptr || c->methods.count(name(op)) != 0) return false;
  c->methods[name(op)] = imp;
  c->props[std::string("types ") + name(op)] = std::string(types);
  return true;
}

void FakeRuntime::registerClassPair(Id cls) {
  std::lock_guard<std::mutex> g(mu_);
  if (Obj* c = obj(cls)) c->registered = true;
}

Id FakeRuntime::classOf(Id o) {
  std::lock_guard<std::mutex> g(mu_);
  return o == nullptr ? nullptr : id(obj(o)->isa);
}

ExceptionPreprocessor FakeRuntime::setExceptionPreprocessor(ExceptionPreprocessor fn) {
  std::lock_guard<std::mutex> g(mu_);
  if (noPreprocessor) return nullptr;
  ExceptionPreprocessor old = preprocessor_;
  preprocessor_ = fn;
  return old;
}

int FakeRuntime::exceptionRetains() const {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (const Obj* e : exceptions_) n += e->retains - 1;
  return n;
}

// Sends

namespace {

template <class T>
T as(const FakeRuntime::Value& v) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  return T{};
}

}  // namespace

Id FakeRuntime::send(Id self, Sel op) { return as<Id>(handle(self, op, {})); }
Id FakeRuntime::sendO(Id self, Sel op, Id a) { return as<Id>(handle(self, op, {Value(a)})); }
Id FakeRuntime::sendOO(Id self, Sel op, Id a, Id b) {
  return as<Id>(handle(self, op, {Value(a), Value(b)}));
}
Id FakeRuntime::sendOSO(Id self, Sel op, Id a, Sel s, Id b) {
  return as<Id>(handle(self, op, {Value(a), Value(s), Value(b)}));
}
Id FakeRuntime::sendL(Id self, Sel op, NSInteger a) {
  return as<Id>(handle(self, op, {Value(std::in_place_type<long>, a)}));
}
Id FakeRuntime::sendD(Id self, Sel op, CGFloat a) {
  return as<Id>(handle(self, op, {Value(std::in_place_type<double>, a)}));
}
Id FakeRuntime::sendB(Id self, Sel op, bool a) {
  return as<Id>(handle(self, op, {Value(std::in_place_type<bool>, a)}));
}
Id FakeRuntime::sendP(Id self, Sel op, const void* p) {
  // The one pointer argument of that shape is a C string.
  return as<Id>(handle(self, op, {Value(std::string(static_cast<const char*>(p)))}));
}
Id FakeRuntime::sendPL(Id self, Sel op, const void* p, unsigned long n) {
  return as<Id>(handle(
      self, op,
      {Value(std::string(static_cast<const char*>(p), n)), Value(std::in_place_type<long>, n)}));
}
Id FakeRuntime::sendSOBO(Id self, Sel op, Sel s, Id a, bool b, Id c) {
  return as<Id>(
      handle(self, op, {Value(s), Value(a), Value(std::in_place_type<bool>, b), Value(c)}));
}
NSInteger FakeRuntime::sendLongResult(Id self, Sel op) { return as<long>(handle(self, op, {})); }
const char* FakeRuntime::sendTextResult(Id self, Sel op) {
  return static_cast<const char*>(as<const void*>(handle(self, op, {})));
}
bool FakeRuntime::sendBoolS(Id self, Sel op, Sel s) {
  return as<bool>(handle(self, op, {Value(s)}));
}
bool FakeRuntime::sendBoolOO(Id self, Sel op, Id a, Id b) {
  return as<bool>(handle(self, op, {Value(a), Value(b)}));
}
bool FakeRuntime::sendBoolOPP(Id self, Sel op, Id a, Id* p, Id* q) {
  return as<bool>(
      handle(self, op,
             {Value(a), Value(static_cast<const void*>(p)), Value(static_cast<const void*>(q))}));
}

std::string FakeRuntime::textLocked(Id o) const {
  return o == nullptr ? std::string() : obj(o)->text;
}

std::string FakeRuntime::render(const Value& v) const {
  struct visitor {
    const FakeRuntime& f;
    std::string operator()(std::monostate) const { return "-"; }
    std::string operator()(Id o) const {
      if (o == nullptr) return "nil";
      const Obj* p = f.obj(o);
      if (p->isClass) return "+" + p->name;
      if (p->isa->name == "NSString") return "\"" + p->text + "\"";
      return "<" + p->isa->name + ">";
    }
    std::string operator()(Sel s) const { return "@" + f.name(s); }
    std::string operator()(long n) const { return std::to_string(n); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "YES" : "NO"; }
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(const void* p) const { return p == nullptr ? "NULL" : "ptr"; }
  };
  return std::visit(visitor{*this}, v);
}

FakeRuntime::Value FakeRuntime::handle(Id self, Sel op, std::vector<Value> args) {
  std::unique_lock<std::mutex> lk(mu_);
  const std::string sel = name(op);
  Obj* o = obj(self);
  {
    Message m{self,
              o == nullptr ? "nil"
              : o->isClass ? "+" + o->name
                           : o->isa->name,
              sel, "", pools_ - drained_};
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) m.args += ", ";
      m.args += render(args[i]);
    }
    messages_.push_back(std::move(m));
  }
  if (o == nullptr) return {};
  auto arg = [&](std::size_t i) { return i < args.size() ? as<Id>(args[i]) : nullptr; };

  if (!raiseOn.empty() && sel == raiseOn) {
    // As the system's objc_exception_throw: the preprocessor first, on the throwing thread.
    struct objcException {
      Id object;
    };
    Obj* e = make(classNamed("NSException"));
    Obj* n = make(classNamed("NSString"));
    n->text = raiseName;
    Obj* r = make(classNamed("NSString"));
    r->text = raiseReason;
    e->props["name"] = id(n);
    e->props["reason"] = id(r);
    exceptions_.push_back(e);
    ExceptionPreprocessor pre = preprocessor_;
    lk.unlock();
    Id thrown = pre != nullptr ? pre(id(e)) : id(e);
    throw objcException{thrown};
  }

  if (o->isClass) {
    const std::string& cls = o->name;
    if (sel == "alloc") return id(make(o));
    if (sel == "new") {
      if (cls == "NSAutoreleasePool") ++pools_;
      return id(make(o));
    }
    if (sel == "stringWithUTF8String:") {
      Obj* s = make(o);
      s->text = as<std::string>(args[0]);
      return id(s);
    }
    if (sel == "arrayWithObject:") {
      Obj* a = make(o);
      a->elems.push_back(obj(arg(0)));
      return id(a);
    }
    if (sel == "dataWithBytes:length:") {
      Obj* d = make(o);
      d->text = as<std::string>(args[0]);
      return id(d);
    }
    if (sel == "sharedApplication") {
      if (noApplication) return {};
      if (app_ == nullptr) app_ = make(o);
      return id(app_);
    }
    if (sel == "systemStatusBar") {
      if (noStatusBar) return {};
      if (bar_ == nullptr) bar_ = make(o);
      return id(bar_);
    }
    if (sel == "separatorItem") {
      Obj* s = make(o);
      s->separator = true;
      return id(s);
    }
    if (sel == "imageWithSystemSymbolName:accessibilityDescription:") {
      if (noSymbols) return {};
      Obj* im = make(o);
      im->props["symbol"] = textLocked(arg(0));
      im->props["accessibilityDescription"] = textLocked(arg(1));
      return id(im);
    }
    if (sel == "generalPasteboard") {
      if (pasteboardObj_ == nullptr) pasteboardObj_ = make(o);
      return id(pasteboardObj_);
    }
    if (sel == "defaultManager") {
      if (fileManager_ == nullptr) fileManager_ = make(o);
      return id(fileManager_);
    }
    if (sel == "fileURLWithPath:") {
      Obj* u = make(o);
      u->text = textLocked(arg(0));
      return id(u);
    }
    return {};
  }

  const std::string& cls = o->isa->name;
  if (sel == "init") return self;
  if (sel == "initWithTitle:") {
    o->props["title"] = arg(0);
    return self;
  }
  if (sel == "initWithTitle:action:keyEquivalent:") {
    o->props["title"] = arg(0);
    o->props["action"] = as<Sel>(args[1]);
    o->props["keyEquivalent"] = arg(2);
    return self;
  }
  if (sel == "initWithData:") {
    const std::string bytes = textLocked(arg(0));
    if (bytes.rfind("\x89PNG\r\n\x1a\n", 0) != 0) return {};
    o->props["data"] = arg(0);
    return self;
  }
  if (sel == "retain") {
    ++o->retains;
    return self;
  }
  if (sel == "release") {
    --o->retains;
    return {};
  }
  if (sel == "drain") {
    ++drained_;
    return {};
  }
  if (cls == "NSException" && (sel == "name" || sel == "reason")) return o->props[sel];
  if (sel == "UTF8String") return Value(std::in_place_type<const void*>, o->text.c_str());
  if (sel == "respondsToSelector:") {
    const std::string& asked = name(as<Sel>(args[0]));
    if (cls == "NSException")
      return Value(std::in_place_type<bool>, asked == "name" || asked == "reason");
    if (cls == "NSApplication" && asked == "activate")
      return Value(std::in_place_type<bool>, appRespondsToActivate);
    return Value(std::in_place_type<bool>, findMethod(o->isa, asked) != nullptr);
  }
  if (sel == "statusItemWithLength:") {
    if (noStatusItem) return {};
    item_ = make(classNamed("NSStatusItem"));
    item_->props["length"] = args[0];
    if (!noButton) item_->props["button"] = id(make(classNamed("NSStatusBarButton")));
    return id(item_);
  }
  if (sel == "button") return o->props["button"];
  if (sel == "addItem:") {
    o->elems.push_back(obj(arg(0)));
    return {};
  }
  if (sel == "addButtonWithTitle:") {
    Obj* b = make(classNamed("NSButton"));
    b->props["title"] = arg(0);
    o->elems.push_back(b);
    return id(b);
  }
  if (sel == "window") {
    if (noWindow) return {};
    if (o->props.count("window") == 0) o->props["window"] = id(make(classNamed("NSWindow")));
    return o->props["window"];
  }
  if (sel == "runModal") return runModal(lk, o);
  if (sel == "abortModal") {
    if (modalDepth_ > 0) abortRequested_ = true;
    return {};
  }
  if (sel == "tag") return Value(std::in_place_type<long>, as<long>(o->props["tag"]));
  if (sel == "clearContents") {
    pasteboard_.clear();
    return {};
  }
  if (sel == "setString:forType:") {
    pasteboard_ = textLocked(arg(1)) + ": " + textLocked(arg(0));
    return Value(std::in_place_type<bool>, true);
  }
  if (sel == "trashItemAtURL:resultingItemURL:error:") {
    if (!trashWorks) return Value(std::in_place_type<bool>, false);
    trashed_.push_back(textLocked(arg(0)));
    return Value(std::in_place_type<bool>, true);
  }
  if (sel == "performSelectorOnMainThread:withObject:waitUntilDone:modes:") {
    pending_.push_back({self, as<Sel>(args[0]), arg(1)});
    cv_.notify_all();
    return {};
  }
  if (sel == "run") {
    Id delegate = as<Id>(o->props["delegate"]);
    lk.unlock();
    deliver(delegate, "applicationDidFinishLaunching:", nullptr);
    runLoop();
    return {};
  }
  if (sel.size() > 4 && sel.rfind("set", 0) == 0 && sel.back() == ':' &&
      sel.find(':') == sel.size() - 1 && args.size() == 1) {
    std::string key = sel.substr(3, sel.size() - 4);
    key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    o->props[key] = args[0];
    return {};
  }
  return {};
}

FakeRuntime::Value FakeRuntime::runModal(std::unique_lock<std::mutex>& lk, Obj* a) {
  ShownAlert shown;
  shown.title = textLocked(as<Id>(a->props["messageText"]));
  shown.message = textLocked(as<Id>(a->props["informativeText"]));
  for (Obj* b : a->elems) {
    shown.buttons.push_back(textLocked(as<Id>(b->props["title"])));
    shown.keyEquivalents.push_back(textLocked(as<Id>(b->props["keyEquivalent"])));
  }
  if (a->props.count("window") != 0) {
    Obj* w = obj(as<Id>(a->props["window"]));
    if (w->props.count("level") != 0) shown.level = as<long>(w->props["level"]);
  }
  alerts_.push_back(shown);
  const std::size_t index = alerts_.size() - 1;
  Answer ans;
  if (script_.empty()) {
    ++unscripted_;
  } else {
    ans = std::move(script_.front());
    script_.pop_front();
  }
  ++modalDepth_;
  lk.unlock();
  if (ans.during) ans.during();
  runLoop();  // queued work runs in the modal run loop too
  lk.lock();
  --modalDepth_;
  const bool aborted = abortRequested_;
  abortRequested_ = false;
  // Nobody answered and nobody aborted: the real alert would wait forever.
  if (!aborted && ans.button < 0) ++unscripted_;
  const bool answered = !aborted && ans.button >= 0;
  alerts_[index].answer = answered ? ans.button : -1;
  return Value(std::in_place_type<long>, answered ? 1000L + ans.button : -1001L);
}

void FakeRuntime::deliver(Id target, const std::string& sel, Id arg) {
  Imp imp = nullptr;
  Sel op = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (target == nullptr) return;
    imp = findMethod(obj(target)->isa, sel);
    auto it = selectors_.find(sel);
    if (imp == nullptr || it == selectors_.end()) return;
    op = reinterpret_cast<Sel>(const_cast<std::string*>(&*it));
  }
  reinterpret_cast<ObjectImp>(imp)(target, op, arg);
}

int FakeRuntime::runLoop() {
  int n = 0;
  for (;;) {
    perform p;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (pending_.empty()) return n;
      p = pending_.front();
      pending_.pop_front();
    }
    ++n;
    deliver(p.target, name(p.op), p.arg);
  }
}

bool FakeRuntime::waitPending(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [this] { return !pending_.empty(); });
}

int FakeRuntime::pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(pending_.size());
}

void FakeRuntime::answer(int button, std::function<void()> during) {
  std::lock_guard<std::mutex> g(mu_);
  script_.push_back({button, std::move(during)});
}

int FakeRuntime::unscripted() const {
  std::lock_guard<std::mutex> g(mu_);
  return unscripted_;
}

void FakeRuntime::choose(long tag) {
  Id target = nullptr, item = nullptr;
  std::string action;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (item_ == nullptr) return;
    Obj* m = obj(as<Id>(item_->props["menu"]));
    if (m == nullptr) return;
    for (Obj* it : m->elems) {
      if (!it->separator && as<long>(it->props["tag"]) == tag) {
        item = id(it);
        target = as<Id>(it->props["target"]);
        action = name(as<Sel>(it->props["action"]));
        break;
      }
    }
  }
  if (item != nullptr) deliver(target, action, item);
}

void FakeRuntime::openMenu() {
  Id delegate = nullptr, m = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (item_ == nullptr) return;
    m = as<Id>(item_->props["menu"]);
    if (m == nullptr) return;
    delegate = as<Id>(obj(m)->props["delegate"]);
  }
  deliver(delegate, "menuWillOpen:", m);
}

bool FakeRuntime::reopen() {
  Id delegate = nullptr;
  Imp imp = nullptr;
  Sel op = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (app_ == nullptr) return false;
    delegate = as<Id>(app_->props["delegate"]);
    if (delegate == nullptr) return false;
    const std::string sel = "applicationShouldHandleReopen:hasVisibleWindows:";
    imp = findMethod(obj(delegate)->isa, sel);
    auto it = selectors_.find(sel);
    if (it == selectors_.end()) return false;
    op = reinterpret_cast<Sel>(const_cast<std::string*>(&*it));
  }
  if (imp == nullptr) return false;
  return reinterpret_cast<ReopenImp>(imp)(delegate, op, id(app_), ObjcBool(false)) != 0;
}

std::vector<FakeRuntime::Message> FakeRuntime::messages() const {
  std::lock_guard<std::mutex> g(mu_);
  return messages_;
}

int FakeRuntime::count(std::string_view selector) const {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (const Message& m : messages_) n += m.selector == selector ? 1 : 0;
  return n;
}

std::vector<FakeRuntime::ShownAlert> FakeRuntime::alerts() const {
  std::lock_guard<std::mutex> g(mu_);
  return alerts_;
}

std::vector<std::string> FakeRuntime::registered() const {
  std::lock_guard<std::mutex> g(mu_);
  return registered_;
}

int FakeRuntime::classAllocations() const {
  std::lock_guard<std::mutex> g(mu_);
  return classAllocations_;
}

std::vector<std::pair<std::string, int>> FakeRuntime::opened() const {
  std::lock_guard<std::mutex> g(mu_);
  return opened_;
}

std::vector<std::string> FakeRuntime::trashed() const {
  std::lock_guard<std::mutex> g(mu_);
  return trashed_;
}

std::string FakeRuntime::pasteboard() const {
  std::lock_guard<std::mutex> g(mu_);
  return pasteboard_;
}

int FakeRuntime::poolsMade() const {
  std::lock_guard<std::mutex> g(mu_);
  return pools_;
}

int FakeRuntime::poolsDrained() const {
  std::lock_guard<std::mutex> g(mu_);
  return drained_;
}

Id FakeRuntime::application() const {
  std::lock_guard<std::mutex> g(mu_);
  return id(app_);
}

Id FakeRuntime::statusItem() const {
  std::lock_guard<std::mutex> g(mu_);
  return id(item_);
}

Id FakeRuntime::statusButton() const {
  std::lock_guard<std::mutex> g(mu_);
  return item_ == nullptr ? nullptr : as<Id>(item_->props["button"]);
}

Id FakeRuntime::menu() const {
  std::lock_guard<std::mutex> g(mu_);
  return item_ == nullptr ? nullptr : as<Id>(item_->props["menu"]);
}

std::vector<Id> FakeRuntime::menuItems() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Id> out;
  if (item_ == nullptr) return out;
  Obj* m = obj(as<Id>(item_->props["menu"]));
  if (m == nullptr) return out;
  for (Obj* it : m->elems) out.push_back(id(it));
  return out;
}

std::string FakeRuntime::className(Id o) const {
  std::lock_guard<std::mutex> g(mu_);
  if (o == nullptr) return "nil";
  return obj(o)->isClass ? obj(o)->name : obj(o)->isa->name;
}

std::string FakeRuntime::text(Id o) const {
  std::lock_guard<std::mutex> g(mu_);
  return textLocked(o);
}

FakeRuntime::Value FakeRuntime::prop(Id o, const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  if (o == nullptr) return {};
  auto it = obj(o)->props.find(key);
  return it == obj(o)->props.end() ? Value{} : it->second;
}

std::string FakeRuntime::propText(Id o, const std::string& key) const {
  Value v = prop(o, key);
  if (const std::string* s = std::get_if<std::string>(&v)) return *s;
  return text(as<Id>(v));
}

long FakeRuntime::propLong(Id o, const std::string& key) const { return as<long>(prop(o, key)); }

bool FakeRuntime::propBool(Id o, const std::string& key) const { return as<bool>(prop(o, key)); }

bool FakeRuntime::isSeparator(Id item) const {
  std::lock_guard<std::mutex> g(mu_);
  return item != nullptr && obj(item)->separator;
}

}  // namespace orvel::menubar
