// A stand-in for the Objective-C runtime and the AppKit classes the interface uses, for tests:
// objects are plain records, every message sent is recorded, alerts answer from a script, and
// the main-thread queue runs when the test turns the run loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "menubar/runtime.h"

namespace orvel::menubar {

class FakeRuntime final : public Runtime {
 public:
  // An argument or an answer, as recorded.
  using Value = std::variant<std::monostate, Id, Sel, long, double, bool, std::string, const void*>;

  struct Message {
    Id self;
    std::string receiver;  // class name, "+Class" for a class, "nil"
    std::string selector;
    std::string args;  // the arguments as text, comma-separated
    int pools = 0;     // autorelease pools open when it was sent (made minus drained)
  };

  struct ShownAlert {
    std::string title, message;
    std::vector<std::string> buttons;
    std::vector<std::string> keyEquivalents;  // per button, empty when not set
    long level = -1;                          // the window level, -1 when not set
    int answer = -2;  // the clicked button, -1 when aborted; -2 while on screen
  };

  // A scripted answer to the next runModal: `during` runs while the alert is on screen (on the
  // main thread), then the queued work runs, then the alert answers `button` unless it was
  // aborted meanwhile. A negative button waits for an abort; an alert that gets neither (or has
  // no script left) counts as unscripted and answers "aborted".
  struct Answer {
    int button = -1;
    std::function<void()> during;
  };

  FakeRuntime();
  ~FakeRuntime() override;

  // Switches, set before use.
  bool appKitMissing = false;
  std::set<std::string> missingClasses;
  bool refuseClass = false;  // allocateClassPair answers nil
  bool noApplication = false, noStatusBar = false, noStatusItem = false, noButton = false;
  bool noSymbols = false, noWindow = false;
  bool appRespondsToActivate = true;
  bool trashWorks = true;
  bool axAvailable = true;
  bool axTrusted = false;
  bool axPromptMissing = false;  // no AXIsProcessTrustedWithOptions
  // Calls of AXIsProcessTrustedWithOptions with the prompt option set, and dictionaries that
  // were made minus those released.
  int axPrompts = 0;
  int axDictionaries = 0;
  // A message with this selector raises an Objective-C exception with this name and reason: the
  // preprocessor sees it, then it leaves the send as a C++ exception of no std type.
  std::string raiseOn;
  std::string raiseName, raiseReason;
  bool noPreprocessor = false;  // a runtime without objc_setExceptionPreprocessor
  // Retains minus releases of the exceptions raised so far.
  int exceptionRetains() const;

  void answer(int button, std::function<void()> during = {});
  // Alerts that ran without a script, or that nobody answered or aborted.
  int unscripted() const;

  // Delivers queued performSelectorOnMainThread: messages until none is left; the count.
  int runLoop();
  // Waits until a perform is queued (from another thread); false after the timeout.
  bool waitPending(std::chrono::milliseconds timeout);
  int pending() const;

  // Calls the method sel of target's class with one object argument, as the system does.
  void deliver(Id target, const std::string& sel, Id arg);

  // The owner's actions.
  void choose(long tag);  // picks the menu item with this tag
  void openMenu();        // menuWillOpen: to the menu's delegate
  bool reopen();          // applicationShouldHandleReopen:hasVisibleWindows: to the delegate

  // What happened.
  std::vector<Message> messages() const;
  int count(std::string_view selector) const;
  std::vector<ShownAlert> alerts() const;
  std::vector<std::string> registered() const;  // selector names in registration order
  int classAllocations() const;
  std::vector<std::pair<std::string, int>> opened() const;  // dlopen path and flags
  std::vector<std::string> trashed() const;
  std::string pasteboard() const;  // "type: text" of the last setString:forType:
  int poolsMade() const;
  int poolsDrained() const;

  // The objects.
  Id application() const;
  Id statusItem() const;
  Id statusButton() const;
  Id menu() const;  // the status item's menu
  std::vector<Id> menuItems() const;
  std::string className(Id obj) const;
  std::string text(Id obj) const;                    // an NSString's text, an NSURL's path
  Value prop(Id obj, const std::string& key) const;  // what setKey: set
  std::string propText(Id obj, const std::string& key) const;
  long propLong(Id obj, const std::string& key) const;
  bool propBool(Id obj, const std::string& key) const;
  bool isSeparator(Id item) const;

  // Runtime
  void* open(const char* path, int flags) override;
  void* symbol(void* lib, const char* name) override;
  std::string lastError() override;
  base::Error ready() override { return {}; }
  Id getClass(const char* name) override;
  Sel registerName(const char* name) override;
  Id allocateClassPair(Id super, const char* name) override;
  bool addMethod(Id cls, Sel op, Imp imp, const char* types) override;
  void registerClassPair(Id cls) override;
  Id classOf(Id obj) override;
  ExceptionPreprocessor setExceptionPreprocessor(ExceptionPreprocessor fn) override;
  Id send(Id self, Sel op) override;
  Id sendO(Id self, Sel op, Id a) override;
  Id sendOO(Id self, Sel op, Id a, Id b) override;
  Id sendOSO(Id self, Sel op, Id a, Sel s, Id b) override;
  Id sendL(Id self, Sel op, NSInteger a) override;
  Id sendD(Id self, Sel op, CGFloat a) override;
  Id sendB(Id self, Sel op, bool a) override;
  Id sendP(Id self, Sel op, const void* p) override;
  Id sendPL(Id self, Sel op, const void* p, unsigned long n) override;
  Id sendSOBO(Id self, Sel op, Sel s, Id a, bool b, Id c) override;
  NSInteger sendLongResult(Id self, Sel op) override;
  const char* sendTextResult(Id self, Sel op) override;
  bool sendBoolS(Id self, Sel op, Sel s) override;
  bool sendBoolOO(Id self, Sel op, Id a, Id b) override;
  bool sendBoolOPP(Id self, Sel op, Id a, Id* p, Id* q) override;

  // The stand-in of AXIsProcessTrusted reads this runtime.
  static FakeRuntime* active;

 private:
  struct Obj;
  struct perform {
    Id target;
    Sel op;
    Id arg;
  };

  Obj* make(Obj* cls);
  Obj* classNamed(const std::string& name);
  Obj* obj(Id id) const { return reinterpret_cast<Obj*>(id); }
  static Id id(Obj* o) { return reinterpret_cast<Id>(o); }
  const std::string& name(Sel s) const { return *reinterpret_cast<const std::string*>(s); }
  Imp findMethod(Obj* cls, const std::string& sel) const;
  std::string render(const Value& v) const;
  std::string textLocked(Id obj) const;

  Value handle(Id self, Sel op, std::vector<Value> args);
  Value runModal(std::unique_lock<std::mutex>& lk, Obj* alert);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Obj>> objects_;
  std::set<std::string> selectors_;
  std::vector<std::string> registered_;
  std::map<std::string, Obj*> classes_;
  std::vector<Message> messages_;
  std::deque<Answer> script_;
  std::vector<ShownAlert> alerts_;
  std::deque<perform> pending_;
  std::vector<std::pair<std::string, int>> opened_;
  std::vector<std::string> trashed_;
  std::string lastError_;
  std::string pasteboard_;
  int unscripted_ = 0;
  int classAllocations_ = 0;
  int modalDepth_ = 0;
  bool abortRequested_ = false;
  int pools_ = 0, drained_ = 0;
  Obj* app_ = nullptr;
  Obj* bar_ = nullptr;
  Obj* item_ = nullptr;
  Obj* pasteboardObj_ = nullptr;
  Obj* fileManager_ = nullptr;
  int appKitHandle_ = 0, axHandle_ = 0;
  ExceptionPreprocessor preprocessor_ = nullptr;
  std::vector<Obj*> exceptions_;
};

}  // namespace orvel::menubar
