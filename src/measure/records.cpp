/*
 * Turns specs and samples into JSON objects whose keys come out in the order in which they are
 * added here, so moving a line changes the output. Each to_json starts from an empty object and
 * fills it through putOpt, putText and putList, which leave out absent or empty values. The two
 * disk records assign their keys directly and so write them even when they are empty or zero.
 */
#include "measure/measure.h"

namespace orvel::measure {

namespace {

// Presence decides, not the value: an optional holding 0 is still written. Floating-point values
// go through JsonNumber so that 12.0 becomes 12; integers are stored as they are.
template <class T>
void putOpt(base::OrderedJson& j, const char* key, const std::optional<T>& v) {
  if (!v) return;
  if constexpr (std::is_floating_point_v<T>) {
    j[key] = base::JsonNumber(*v);
  } else {
    j[key] = *v;
  }
}

void putText(base::OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

template <class T>
void putList(base::OrderedJson& j, const char* key, const std::vector<T>& v) {
  if (v.empty()) return;
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& e : v) {
    base::OrderedJson x;
    to_json(x, e);
    a.push_back(std::move(x));
  }
  j[key] = std::move(a);
}

}  // namespace

void to_json(base::OrderedJson& j, const GPUSpec& g) {
  // Without this a record with nothing to write would stay null instead of becoming {}.
  j = base::OrderedJson::object();
  putText(j, "name", g.Name);
  putOpt(j, "mem_total", g.MemTotal);
  putText(j, "driver", g.Driver);
}

void to_json(base::OrderedJson& j, const DiskSpec& d) {
  j = base::OrderedJson::object();
  j["name"] = d.Name;
  j["total"] = d.Total;
}

void to_json(base::OrderedJson& j, const DiskUsage& d) {
  j = base::OrderedJson::object();
  j["name"] = d.Name;
  j["used"] = d.Used;
  j["total"] = d.Total;
}

void to_json(base::OrderedJson& j, const Specs& s) {
  j = base::OrderedJson::object();
  putText(j, "hostname", s.Hostname);
  putText(j, "os", s.OS);
  putText(j, "cpu", s.CPU);
  putOpt(j, "cores", s.Cores);
  putOpt(j, "threads", s.Threads);
  putOpt(j, "mem_total", s.MemTotal);
  putText(j, "board", s.Board);
  putList(j, "gpus", s.GPUs);
  putList(j, "disks", s.Disks);
}

void to_json(base::OrderedJson& j, const GPUSample& g) {
  j = base::OrderedJson::object();
  putOpt(j, "util", g.Util);
  putOpt(j, "mem_used", g.MemUsed);
  putOpt(j, "mem_total", g.MemTotal);
  putOpt(j, "temp", g.Temp);
  putOpt(j, "power", g.Power);
  putOpt(j, "fan", g.Fan);
}

void to_json(base::OrderedJson& j, const Sample& s) {
  j = base::OrderedJson::object();
  putOpt(j, "cpu", s.CPU);
  putOpt(j, "mem_used", s.MemUsed);
  putOpt(j, "mem_total", s.MemTotal);
  putList(j, "gpus", s.GPUs);
  putOpt(j, "net_down", s.NetDown);
  putOpt(j, "net_up", s.NetUp);
  putList(j, "disks", s.Disks);
  putOpt(j, "uptime", s.Uptime);
}

}  // namespace orvel::measure
