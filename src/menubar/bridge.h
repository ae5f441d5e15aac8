// The AppKit bridge: one-time loading of the framework, the selector table, the controller class
// whose methods call into the interface, and the queue through which other threads reach the
// main thread.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "menubar/runtime.h"

namespace orvel::menubar {

inline constexpr const char* kAppKitPath = "/System/Library/Frameworks/AppKit.framework/AppKit";
inline constexpr const char* kControllerClass = "OrvelAgentController";

// Every selector the bridge and the interface send, registered in this order.
struct Selectors {
  Sel alloc, init, new_, retain, release, drain, respondsToSelector, stringWithUTF8String,
      arrayWithObject, dataWithBytesLength, performSelectorOnMainThread, sharedApplication,
      setActivationPolicy, setDelegate, run, activate, activateIgnoringOtherApps, abortModal,
      systemStatusBar, statusItemWithLength, button, setImage, setImageScaling, setTemplate,
      setToolTip, setMenu, performClick, initWithData, imageWithSystemSymbolName, initWithTitle,
      setAutoenablesItems, addItem, separatorItem, initWithTitleActionKeyEquivalent, setTarget,
      setTag, tag, setTitle, setEnabled, setHidden, setState, setMessageText, setInformativeText,
      addButtonWithTitle, setKeyEquivalent, window, setLevel, runModal, generalPasteboard,
      clearContents, setStringForType, fileURLWithPath, defaultManager, trashItemAtURL, orvelDrain,
      orvelMenuAction, menuWillOpen, applicationDidFinishLaunching, applicationShouldHandleReopen;
};

struct SelectorName {
  const char* name;
  Sel Selectors::*field;
};
extern const SelectorName kSelectorTable[59];

// What the controller's methods call: the menu-bar interface, once it is built.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual void action(NSInteger tag) = 0;
  virtual void refresh() = 0;
  virtual void started() = 0;
  virtual void show() = 0;
  // Logs one finished line through the app's log, when it has one. Any thread.
  virtual void logf(const std::string& line) = 0;
};

// One Objective-C runtime with its controller, queue and current interface. The program has one
// (processBridge); tests make their own over a stand-in runtime.
class Bridge {
 public:
  // Registers the selector table.
  explicit Bridge(Runtime& rt);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Loads AppKit and makes the controller on the first call (concurrent first calls wait for
  // it); the same result ever after.
  base::Error load();

  // The class of that name; nil when there is none.
  Id cls(const char* name);
  // An autoreleased NSString of the text's UTF-8 bytes.
  Id nsString(std::string_view text);

  // Queues fn for the main thread and returns at once; never waits. Before the controller
  // exists, nothing is queued.
  void onMain(std::function<void()> fn);
  // Runs the queued functions, each under its own guard (the controller's "orvelDrain:").
  void drain();
  // Queues the interface's show; does nothing before the controller exists. Any thread.
  void show();

  // Runs fn; an exception from it is logged with the place and dropped. An Objective-C
  // exception is logged with its name and reason.
  void guard(const char* place, const std::function<void()>& fn);

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) {
    if (Interface* i = current()) i->logf(fmt::format(f, std::forward<A>(args)...));
  }

  // Makes ui the current interface, for the rest of this bridge's life. Main thread.
  void publish(std::unique_ptr<Interface> ui);
  Interface* current() const { return current_.load(std::memory_order_acquire); }

  // The text of an Objective-C exception object, "name: reason"; for nil, the text of an
  // exception of no known kind.
  std::string describeException(Id exception);

  Runtime& rt;
  Selectors sel{};

  Id controller() const { return controller_.load(std::memory_order_acquire); }
  Id commonModes() const { return commonModes_; }

 private:
  void registerSelectors();
  base::Error doLoad();

  std::once_flag loadOnce_;
  base::Error loadResult_;
  Id commonModes_ = nullptr;  // set before controller_ is published
  std::atomic<Id> controller_{nullptr};
  std::atomic<Interface*> current_{nullptr};
  std::unique_ptr<Interface> owned_;  // main thread

  std::mutex mu_;
  std::vector<std::function<void()>> queue_ GUARDED_BY(mu_);
};

// While it lives, the last Objective-C exception thrown on this thread is kept (retained), so
// that a catch (...) in its scope can say which one it was. Scopes nest.
class ExceptionScope {
 public:
  explicit ExceptionScope(Bridge& b);
  ~ExceptionScope();
  ExceptionScope(const ExceptionScope&) = delete;
  ExceptionScope& operator=(const ExceptionScope&) = delete;

  // For a catch (...): the kept exception's name and reason, or the text for an exception of
  // no known kind. A C++ exception of no std type after an Objective-C one that was caught
  // further in reads as that one.
  std::string caught() const;

 private:
  Bridge& b_;
  Bridge* outerBridge_;
  Id outerLast_;
};

// An autorelease pool for the scope: made with new, drained when the scope ends. Does nothing
// before AppKit is loaded.
class Pool {
 public:
  explicit Pool(Bridge& b);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  Bridge& b_;
  Id pool_ = nullptr;
};

// The program's bridge over the system runtime, made on first use.
Bridge& processBridge();

// The process bridge's load and queue.
base::Error load();
void onMain(std::function<void()> fn);

}  // namespace orvel::menubar
