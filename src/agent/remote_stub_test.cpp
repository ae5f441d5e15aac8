// Stand-ins for the remote records' encoders, linked into the tests only while the remote
// library is not part of the build.
#include "remote/remote.h"

namespace orvel::remote {

void to_json(base::OrderedJson& j, const Info& i) {
  j = base::OrderedJson::object();
  j["enabled"] = i.Enabled;
  j["os"] = i.Caps.OS;
}

void to_json(base::OrderedJson& j, const NetInfo& n) {
  j = base::OrderedJson::object();
  if (!n.MAC.empty()) j["mac"] = n.MAC;
  if (!n.Broadcast.empty()) j["broadcast"] = n.Broadcast;
  if (!n.Iface.empty()) j["iface"] = n.Iface;
}

}  // namespace orvel::remote
