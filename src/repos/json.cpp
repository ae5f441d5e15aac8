// The JSON form of a project summary.
#include "repos/repos.h"

namespace orvel::repos {

// Empty strings and absent optionals get no key at all, so a reader never has to tell "" or null
// from unknown. The assignment order matters as well: it becomes the key order of the output.
void to_json(base::OrderedJson& j, const Repo& r) {
  j = base::OrderedJson::object();
  j["path"] = r.Path;
  j["name"] = r.Name;
  if (!r.Branch.empty()) j["branch"] = r.Branch;
  if (!r.HeadSHA.empty()) j["head_sha"] = r.HeadSHA;
  if (r.LastCommitMessage) j["last_commit_message"] = *r.LastCommitMessage;
  if (!r.LastCommitAt.empty()) j["last_commit_at"] = r.LastCommitAt;
  j["has_remote"] = r.HasRemote;
  if (!r.GitHub.empty()) j["github"] = r.GitHub;
  // Tests presence, not value: a computed count of 0 is written as "unpushed":0.
  if (r.Unpushed) j["unpushed"] = *r.Unpushed;
  if (r.Dirty) j["dirty"] = *r.Dirty;
  j["claude_branches"] = r.ClaudeBranches;
  j["claude_made"] = r.ClaudeMade;
}

namespace {
template <class T>
void take(const base::OrderedJson& j, const char* key, T& out) {
  // A missing key, a null and a value of the wrong type all leave out untouched.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const base::OrderedJson::exception&) {
    // a key of the wrong type is left at its default
  }
}
}  // namespace

void from_json(const base::OrderedJson& j, Repo& r) {
  // The reset has to come first, because take leaves fields alone when a key is absent; without it
  // a reused object would keep old values.
  r = Repo{};
  take(j, "path", r.Path);
  take(j, "name", r.Name);
  take(j, "branch", r.Branch);
  take(j, "head_sha", r.HeadSHA);
  if (auto it = j.find("last_commit_message"); it != j.end() && it->is_string()) {
    r.LastCommitMessage = it->get<std::string>();
  }
  take(j, "last_commit_at", r.LastCommitAt);
  take(j, "has_remote", r.HasRemote);
  take(j, "github", r.GitHub);
  // A string or a fraction leaves the count absent, meaning not computed, rather than 0.
  if (auto it = j.find("unpushed"); it != j.end() && it->is_number_integer()) {
    r.Unpushed = it->get<std::int64_t>();
  }
  if (auto it = j.find("dirty"); it != j.end() && it->is_number_integer()) {
    r.Dirty = it->get<std::int64_t>();
  }
  take(j, "claude_branches", r.ClaudeBranches);
  take(j, "claude_made", r.ClaudeMade);
}

}  // namespace orvel::repos
