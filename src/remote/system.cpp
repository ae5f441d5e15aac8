#include "remote/system.h"

#include "base/process.h"
#include "remote/detail.h"

namespace orvel::remote {

const base::Error& ErrNotAvailable() {
  // Built on first use, so it is ready even for static initialisers elsewhere.
  static const base::Error e = base::Error::Sentinel("not available on this system");
  return e;
}

const base::Error& ErrNotAllowed() {
  static const base::Error e =
      base::Error::Sentinel("the system has not allowed Orvel Agent to do that");
  return e;
}

void to_json(base::OrderedJson& j, const Caps& c) {
  j = base::OrderedJson::object();
  j["os"] = c.OS;
  j["input"] = c.Input;
  j["power"] = c.Power;
  j["media"] = c.Media;
  j["launch"] = c.Launch;
}

namespace detail {

base::Runner ToolRunner(bool searchPath) {
  return [searchPath](const base::Context& ctx, const base::Command& c) {
    base::ProcessOptions o;
    o.argv.push_back(c.name);
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.searchPath = searchPath;
    o.mergeStderr = true;
    return base::RunProcess(ctx, o);
  };
}

}  // namespace detail

}  // namespace orvel::remote
