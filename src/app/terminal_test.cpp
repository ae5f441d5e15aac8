#include "app/terminal.h"

#include <gtest/gtest.h>

namespace orvel::app {
namespace {

using agent::Status;

// Collects what the printer's callbacks receive. The lambdas hold it by reference, so it is
// declared before the printer. Tests clear text between steps to check only new output, while
// finished keeps the whole sequence of outcomes.
struct Printed {
  std::string text;
  std::vector<int> finished;
};

TEST(LinkPrinter, ShowsEachCodeOnceAndSaysOfflineOncePerCode) {
  Printed p;
  LinkPrinter printer([&](const std::string& s) { p.text += s; },
                      [](const std::string& c) { return "PAGE(" + c + ")"; },
                      [&](int o) { p.finished.push_back(o); });
  printer(Status{agent::PhaseLinking, "", "", true});
  EXPECT_EQ(p.text, "");
  printer(Status{agent::PhaseWaiting, "", "abcdefgh", true});
  // The text shows the code in capitals and split as ABCD-EFGH, but the page callback gets it as
  // it came, abcdefgh.
  EXPECT_EQ(
      p.text,
      "\n    Your code:  ABCD-EFGH\n\n"
      "In Orvel on your phone, open Settings, My machines, Add a PC, and type the code.\n"
      "I am opening the same code in your browser too; if it does not open, this is the page:\n"
      "    PAGE(abcdefgh)\n\n"
      "Waiting for you to type it. (Press Control-C to stop.)\n");
  p.text.clear();
  // Going back to waiting and then offline again with the same code prints nothing more: five
  // updates give one line.
  printer(Status{agent::PhaseWaiting, "", "abcdefgh", true});
  printer(Status{agent::PhaseOffline, "", "abcdefgh", true});
  printer(Status{agent::PhaseOffline, "", "abcdefgh", true});
  printer(Status{agent::PhaseWaiting, "", "abcdefgh", true});
  printer(Status{agent::PhaseOffline, "", "abcdefgh", true});
  EXPECT_EQ(p.text, "I cannot reach Orvel right now. I will keep trying.\n");
  p.text.clear();
  printer(Status{agent::PhaseWaiting, "", "ijklmnop", true});
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(
      p.text.rfind("\nThat code ran out. Here is a new one.\n\n    Your code:  IJKL-MNOP\n", 0),
      0u);
  p.text.clear();
  // A new code allows the offline notice once more.
  printer(Status{agent::PhaseOffline, "", "ijklmnop", true});
  EXPECT_EQ(p.text, "I cannot reach Orvel right now. I will keep trying.\n");
  EXPECT_TRUE(p.finished.empty());
  p.text.clear();
  printer(Status{agent::PhaseLinked, "Studio \"M2\"", "", false});
  EXPECT_EQ(p.text,
            "\nLinked. This Mac now shows in Orvel as \"Studio \\\"M2\\\"\", under My machines.\n");
  EXPECT_EQ(p.finished, std::vector<int>{1});
}

TEST(LinkPrinter, OfflineWhileLinkedSaysNothingAndNotLinkedEndsTheAttempt) {
  Printed p;
  LinkPrinter printer([&](const std::string& s) { p.text += s; },
                      [](const std::string& c) { return c; },
                      [&](int o) { p.finished.push_back(o); });
  printer(Status{agent::PhaseOffline, "Mac", "", false});
  EXPECT_EQ(p.text, "");
  printer(Status{agent::PhaseNotLinked, "", "", false});
  EXPECT_EQ(p.finished, std::vector<int>{2});
}

// A link that could not be saved is not reported as made: the command ends with outcome 3.
TEST(LinkPrinter, LinkedButNotSavedPrintsNothingAndEndsAsAFailure) {
  struct FailingStore : store::StateStore {
    base::Error next;
    base::Result<store::State> Load() override { return store::State{}; }
    base::Error Save(const store::State&) override { return next; }
  };
  auto inner = std::make_shared<FailingStore>();
  SaveWatch watch(inner);
  inner->next = base::Errorf("replacing /x/agent.json: No space left on device");
  EXPECT_TRUE(watch.Save(store::State{"dc", false, ""}));
  // An empty Error means success, so the next save passes and clears the remembered failure.
  inner->next = {};
  EXPECT_FALSE(watch.Save(store::State{"dc", false, ""}));
  EXPECT_FALSE(watch.LastSaveError());  // the last save decides
  inner->next = base::Errorf("replacing /x/agent.json: No space left on device");
  EXPECT_TRUE(watch.Save(store::State{"dc", true, "Mac"}));

  Printed p;
  LinkPrinter printer([&](const std::string& s) { p.text += s; },
                      [](const std::string& c) { return c; },
                      [&](int o) { p.finished.push_back(o); },
                      [&] { return static_cast<bool>(watch.LastSaveError()); });
  printer(Status{agent::PhaseLinked, "Mac", "", false});
  EXPECT_EQ(p.text, "");
  EXPECT_EQ(p.finished, std::vector<int>{3});
  EXPECT_EQ(watch.LastSaveError().message(), "replacing /x/agent.json: No space left on device");
}

// Codes from the service that carry terminal controls or a page of text: only line feeds are
// written below 0x20, and no code but a typeable one is shown.
TEST(Terminal, OutsideCodesNeverReachTheTerminalRaw) {
  const std::string bad[] = {"\x1b]0;title\x07",
                             "ab\x1b[2J"
                             "cd",
                             "abcd\refgh", "abcd\nefgh", std::string(300, 'A')};
  for (const auto& code : bad) {
    std::string out;
    LinkPrinter printer([&](const std::string& s) { out += s; },
                        [](const std::string& c) { return linkPage(c); }, [](int) {}, nullptr);
    printer(Status{agent::PhaseWaiting, "", code, true});
    printer(Status{agent::PhaseOffline, "", code, true});
    printer(Status{agent::PhaseLinked, "M\x1b[31m\r", "", false});
    for (unsigned char c : out) {
      EXPECT_TRUE(c >= 0x20 || c == '\n') << "byte " << int(c) << " for " << code.size();
    }
    EXPECT_EQ(out.find(code), std::string::npos);
  }
}

TEST(Terminal, LinkPageUsesTheBuiltAddress) {
  std::string page = linkPage(" abcdefgh ");
  EXPECT_NE(page.find("/pc?code=ABCD-EFGH&for=mac"), std::string::npos) << page;
  // Escaped as the agent's own page is.
  EXPECT_NE(linkPage("ab&c d").find("/pc?code=AB%26C%20D&for=mac"), std::string::npos);
  EXPECT_EQ(page.find("//pc"), std::string::npos) << page;
}

TEST(Terminal, RunToolTrimsCombinedOutputAndReportsFailure) {
  // Only the ends are trimmed: the space after out stays, and the error line follows it.
  auto r = runTool("/bin/sh", {"-c", "echo ' out '; echo err >&2; exit 4"});
  EXPECT_EQ(r.output, "out \nerr");
  EXPECT_EQ(r.err.message(), "exit status 4");
}

}  // namespace
}  // namespace orvel::app
