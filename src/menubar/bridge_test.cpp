#include "menubar/bridge.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "menubar/fake_runtime.h"
#include "menubar/ui_mac.h"

namespace orvel::menubar {
namespace {

// An interface that records what the controller's methods asked of it.
struct recordingInterface final : Interface {
  std::vector<std::string> calls;
  std::vector<std::string> lines;
  std::function<void()> onAction;
  void action(NSInteger tag) override {
    calls.push_back("action " + std::to_string(tag));
    if (onAction) onAction();
  }
  std::function<void()> onRefresh;
  void refresh() override {
    calls.push_back("refresh");
    if (onRefresh) onRefresh();
  }
  void started() override { calls.push_back("started"); }
  void show() override { calls.push_back("show"); }
  void logf(const std::string& line) override { lines.push_back(line); }
};

struct BridgeTest : ::testing::Test {
  FakeRuntime fake;
  Bridge b{fake};

  recordingInterface* publish() {
    auto i = std::make_unique<recordingInterface>();
    recordingInterface* p = i.get();
    b.publish(std::move(i));
    return p;
  }
};

TEST_F(BridgeTest, RegistersTheSelectorTableInOrderAtStart) {
  const std::vector<std::string> want = {
      "alloc",
      "init",
      "new",
      "retain",
      "release",
      "drain",
      "respondsToSelector:",
      "stringWithUTF8String:",
      "arrayWithObject:",
      "dataWithBytes:length:",
      "performSelectorOnMainThread:withObject:waitUntilDone:modes:",
      "sharedApplication",
      "setActivationPolicy:",
      "setDelegate:",
      "run",
      "activate",
      "activateIgnoringOtherApps:",
      "abortModal",
      "systemStatusBar",
      "statusItemWithLength:",
      "button",
      "setImage:",
      "setImageScaling:",
      "setTemplate:",
      "setToolTip:",
      "setMenu:",
      "performClick:",
      "initWithData:",
      "imageWithSystemSymbolName:accessibilityDescription:",
      "initWithTitle:",
      "setAutoenablesItems:",
      "addItem:",
      "separatorItem",
      "initWithTitle:action:keyEquivalent:",
      "setTarget:",
      "setTag:",
      "tag",
      "setTitle:",
      "setEnabled:",
      "setHidden:",
      "setState:",
      "setMessageText:",
      "setInformativeText:",
      "addButtonWithTitle:",
      "setKeyEquivalent:",
      "window",
      "setLevel:",
      "runModal",
      "generalPasteboard",
      "clearContents",
      "setString:forType:",
      "fileURLWithPath:",
      "defaultManager",
      "trashItemAtURL:resultingItemURL:error:",
      "orvelDrain:",
      "orvelMenuAction:",
      "menuWillOpen:",
      "applicationDidFinishLaunching:",
      "applicationShouldHandleReopen:hasVisibleWindows:"};
  ASSERT_EQ(want.size(), 59u);
  EXPECT_EQ(fake.registered(), want);
  for (const SelectorName& s : kSelectorTable) EXPECT_NE(b.sel.*s.field, nullptr) << s.name;
}

TEST_F(BridgeTest, LoadMakesTheControllerAndTheCommonModes) {
  ASSERT_FALSE(b.load());
  ASSERT_FALSE(fake.opened().empty());
  EXPECT_EQ(fake.opened()[0], std::make_pair(std::string(kAppKitPath), RTLD_NOW | RTLD_GLOBAL));

  Id controller = b.controller();
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(fake.className(controller), "OrvelAgentController");
  Id cls = fake.classOf(controller);
  EXPECT_EQ(fake.propText(cls, "types orvelDrain:"), "v@:@");
  EXPECT_EQ(fake.propText(cls, "types orvelMenuAction:"), "v@:@");
  EXPECT_EQ(fake.propText(cls, "types menuWillOpen:"), "v@:@");
  EXPECT_EQ(fake.propText(cls, "types applicationDidFinishLaunching:"), "v@:@");
  EXPECT_EQ(fake.propText(cls, "types applicationShouldHandleReopen:hasVisibleWindows:"),
            std::string(kBoolEncoding) + "@:@" + kBoolEncoding);
  EXPECT_EQ(fake.getClass("OrvelAgentController"), cls);

  // The common modes: one retained NSArray of "kCFRunLoopCommonModes".
  bool retained = false;
  for (const auto& m : fake.messages()) {
    if (m.selector == "arrayWithObject:") {
      EXPECT_EQ(m.args, "\"kCFRunLoopCommonModes\"");
    }
    if (m.selector == "retain" && m.self == b.commonModes()) retained = true;
  }
  EXPECT_TRUE(retained);
  EXPECT_EQ(fake.className(b.commonModes()), "NSArray");
}

TEST(BridgeLoadFailures, EachStepNamesItsFailure) {
  struct row {
    const char* what;
    std::function<void(FakeRuntime&)> set;
    std::string want;  // the error text, or its beginning when it ends with "*"
  };
  const std::vector<row> rows = {
      {"no AppKit", [](FakeRuntime& f) { f.appKitMissing = true; },
       std::string("loading AppKit: dlopen(") + kAppKitPath + "*"},
      {"first missing class wins",
       [](FakeRuntime& f) {
         f.missingClasses = {"NSAlert", "NSMenu"};
       },
       "AppKit has no class NSMenu"},
      {"no NSString", [](FakeRuntime& f) { f.missingClasses = {"NSString"}; },
       "AppKit has no class NSString"},
      {"class refused", [](FakeRuntime& f) { f.refuseClass = true; },
       "making the controller class: *"},
  };
  for (const row& r : rows) {
    FakeRuntime fake;
    r.set(fake);
    Bridge b(fake);
    base::Error e = b.load();
    ASSERT_TRUE(e) << r.what;
    if (r.want.back() == '*') {
      EXPECT_EQ(e.message().rfind(r.want.substr(0, r.want.size() - 1), 0), 0u)
          << r.what << ": " << e.message();
    } else {
      EXPECT_EQ(e.message(), r.want) << r.what;
    }
    EXPECT_EQ(b.controller(), nullptr) << r.what;
    EXPECT_EQ(b.load(), e) << r.what << ": a failed load is final";
  }
}

TEST_F(BridgeTest, ConcurrentFirstLoadsShareOneResult) {
  base::Error e1, e2;
  std::thread t1([&] { e1 = b.load(); });
  std::thread t2([&] { e2 = b.load(); });
  t1.join();
  t2.join();
  EXPECT_FALSE(e1);
  EXPECT_FALSE(e2);
  EXPECT_EQ(fake.classAllocations(), 1);
  EXPECT_EQ(fake.count("new") - fake.poolsMade(), 1) << "one controller";
}

TEST_F(BridgeTest, NothingIsQueuedBeforeTheController) {
  bool ran = false;
  b.onMain([&] { ran = true; });
  b.show();
  EXPECT_EQ(fake.count("performSelectorOnMainThread:withObject:waitUntilDone:modes:"), 0);
  ASSERT_FALSE(b.load());
  EXPECT_EQ(fake.runLoop(), 0);
  EXPECT_FALSE(ran);
}

TEST_F(BridgeTest, LoadingRunsInAPoolItDrains) {
  ASSERT_FALSE(b.load());
  EXPECT_EQ(fake.poolsMade(), 1);
  EXPECT_EQ(fake.poolsDrained(), 1);
  for (const auto& m : fake.messages()) {
    if (m.selector == "stringWithUTF8String:") {
      EXPECT_EQ(m.pools, 1) << "the modes' name";
    }
  }
}

TEST_F(BridgeTest, OnMainPostsADrainInTheCommonModesWithoutWaiting) {
  ASSERT_FALSE(b.load());
  const int poolsBefore = fake.poolsMade();
  int ran = 0;
  b.onMain([&] { ++ran; });
  EXPECT_EQ(ran, 0) << "runs only when the main thread drains";
  const auto msgs = fake.messages();
  const auto& post = msgs[msgs.size() - 2];
  EXPECT_EQ(post.selector, "performSelectorOnMainThread:withObject:waitUntilDone:modes:");
  EXPECT_EQ(post.self, b.controller());
  EXPECT_EQ(post.args, "@orvelDrain:, nil, NO, <NSArray>");
  EXPECT_EQ(fake.poolsMade() - poolsBefore, 1);
  EXPECT_EQ(post.pools, 1);
  EXPECT_EQ(msgs.back().selector, "drain") << "the pool ends after the post";
  EXPECT_EQ(fake.runLoop(), 1);
  EXPECT_EQ(ran, 1);
}

TEST_F(BridgeTest, ABurstFromManyThreadsRunsEachOnceInOrder) {
  ASSERT_FALSE(b.load());
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) b.onMain([&, t, i] { seen[t].push_back(i); });
    });
  }
  // Drain while the threads are still posting, as the main thread would.
  for (int i = 0; i < 50; ++i) fake.runLoop();
  for (auto& t : ts) t.join();
  fake.runLoop();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST_F(BridgeTest, AThrowingQueuedCallIsLoggedAndTheNextStillRuns) {
  ASSERT_FALSE(b.load());
  recordingInterface* i = publish();
  bool after = false;
  b.onMain([] { throw std::runtime_error("boom"); });
  b.onMain([] { throw 42; });
  b.onMain([&] {
    after = true;
    b.onMain([&] { i->calls.push_back("queued from a queued call"); });
  });
  fake.runLoop();
  EXPECT_TRUE(after);
  EXPECT_EQ(i->lines,
            (std::vector<std::string>{
                "menu bar: panic in a queued call: boom",
                "menu bar: panic in a queued call: an exception that is not a std::exception"}));
  EXPECT_EQ(i->calls, std::vector<std::string>{"queued from a queued call"});
}

TEST_F(BridgeTest, AnObjectiveCExceptionIsLoggedWithItsNameAndReason) {
  ASSERT_FALSE(b.load());
  recordingInterface* i = publish();
  fake.raiseOn = "setToolTip:";
  fake.raiseName = "NSInvalidArgumentException";
  fake.raiseReason = "-[NSStatusBarButton setToolTip:]: bad";
  Runtime& rt = fake;
  Id button = rt.send(rt.getClass("NSButton"), b.sel.new_);
  auto tip = [&] { rt.sendO(button, b.sel.setToolTip, b.nsString("x")); };
  b.onMain(tip);
  b.onMain([&] { b.guard("inner", tip); });  // a guard inside a queued call
  fake.runLoop();
  i->onRefresh = tip;
  fake.deliver(b.controller(), "menuWillOpen:", nullptr);
  EXPECT_EQ(i->lines, (std::vector<std::string>{
                          "menu bar: panic in a queued call: NSInvalidArgumentException: "
                          "-[NSStatusBarButton setToolTip:]: bad",
                          "menu bar: panic in inner: NSInvalidArgumentException: "
                          "-[NSStatusBarButton setToolTip:]: bad",
                          "menu bar: panic in menuWillOpen: NSInvalidArgumentException: "
                          "-[NSStatusBarButton setToolTip:]: bad"}));
  EXPECT_EQ(fake.exceptionRetains(), 0);  // each one released when its guard ended
}

TEST(BridgeNoPreprocessor, AnObjectiveCExceptionWithoutTheHookKeepsTheGeneralText) {
  FakeRuntime fake;
  fake.noPreprocessor = true;
  fake.raiseOn = "setToolTip:";
  fake.raiseName = "NSInvalidArgumentException";
  Bridge b(fake);
  ASSERT_FALSE(b.load());
  auto owned = std::make_unique<recordingInterface>();
  recordingInterface* i = owned.get();
  b.publish(std::move(owned));
  Runtime& rt = fake;
  Id button = rt.send(rt.getClass("NSButton"), b.sel.new_);
  b.guard("x", [&] { rt.sendO(button, b.sel.setToolTip, b.nsString("x")); });
  EXPECT_EQ(i->lines, std::vector<std::string>{
                          "menu bar: panic in x: an exception that is not a std::exception"});
}

TEST_F(BridgeTest, ControllerMethodsReachTheCurrentInterfaceOnly) {
  ASSERT_FALSE(b.load());
  Runtime& rt = fake;
  Id item = rt.sendOSO(rt.send(rt.getClass("NSMenuItem"), b.sel.alloc),
                       b.sel.initWithTitleActionKeyEquivalent, b.nsString("x"),
                       b.sel.orvelMenuAction, b.nsString(""));
  rt.sendL(item, b.sel.setTag, 7);

  // Before the interface is published: ignored, no crash.
  fake.deliver(b.controller(), "orvelMenuAction:", item);
  fake.deliver(b.controller(), "menuWillOpen:", nullptr);
  fake.deliver(b.controller(), "applicationDidFinishLaunching:", nullptr);

  recordingInterface* i = publish();
  fake.deliver(b.controller(), "orvelMenuAction:", item);
  fake.deliver(b.controller(), "menuWillOpen:", nullptr);
  fake.deliver(b.controller(), "applicationDidFinishLaunching:", nullptr);
  EXPECT_EQ(i->calls, (std::vector<std::string>{"action 7", "refresh", "started"}));

  i->onAction = [] { throw std::logic_error("bad tag"); };
  fake.deliver(b.controller(), "orvelMenuAction:", item);
  EXPECT_EQ(i->lines, std::vector<std::string>{"menu bar: panic in a menu item: bad tag"});
}

TEST_F(BridgeTest, ReopenShowsThroughTheQueueAndAnswersNo) {
  ASSERT_FALSE(b.load());
  recordingInterface* i = publish();
  Id app = fake.send(fake.getClass("NSApplication"), b.sel.sharedApplication);
  fake.sendO(app, b.sel.setDelegate, b.controller());
  EXPECT_FALSE(fake.reopen());
  EXPECT_TRUE(i->calls.empty()) << "shown from the queue, not inside the call";
  fake.runLoop();
  EXPECT_EQ(i->calls, std::vector<std::string>{"show"});
}

TEST_F(BridgeTest, NsStringCarriesTheUtf8Bytes) {
  ASSERT_FALSE(b.load());
  Id s = b.nsString("Contrôle à distance… «x»");
  EXPECT_EQ(fake.className(s), "NSString");
  EXPECT_EQ(fake.text(s), "Contrôle à distance… «x»");
}

// On this machine there is no AppKit: the program's own bridge fails to load, and Run and Warn
// say so without showing anything.
TEST(SystemBridge, WithoutAppKitRunAndWarnFailWithTheLoadError) {
#if defined(__APPLE__)
  GTEST_SKIP() << "AppKit is present";
#endif
  base::Error e = load();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("loading AppKit: ", 0), 0u) << e.message();
  EXPECT_EQ(menubar::Run(Options{}), e);
  EXPECT_EQ(menubar::Warn("Orvel Agent ne peut pas démarrer", "x"), e);
  Show();  // nothing to show; must not crash
  bool ran = false;
  onMain([&] { ran = true; });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orvel::menubar
