#include "store/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/files.h"
#include "base/strings.h"

namespace orvel::store {

void to_json(base::OrderedJson& j, const State& s) {
  j = base::OrderedJson::object();
  if (!s.DeviceCode.empty()) j["device_code"] = s.DeviceCode;
  if (s.Paired) j["paired"] = true;
  if (!s.Name.empty()) j["name"] = s.Name;
}

void from_json(const base::Json& j, State& s) {
  s = State{};
  if (j.is_null()) return;
  if (!j.is_object()) {
    throw std::invalid_argument("cannot decode " + std::string(j.type_name()) +
                                " into the state");
  }
  if (auto it = j.find("device_code"); it != j.end() && !it->is_null()) {
    s.DeviceCode = it->get<std::string>();
  }
  if (auto it = j.find("paired"); it != j.end() && !it->is_null()) s.Paired = it->get<bool>();
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) s.Name = it->get<std::string>();
}

std::string Encode(const State& s) {
  base::OrderedJson j = s;
  return base::DumpJsonIndented(j, 2);
}

File NewFile(std::string path) { return File(std::move(path)); }

base::Result<State> File::Load() {
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    if (data.error().Is(base::ErrNotExist())) return State{};
    return base::Wrapf(data.error(), "reading {}", path);
  }
  auto parsed = base::ParseJson(*data);
  if (!parsed.ok()) return base::Wrapf(parsed.error(), "parsing {}", path);
  try {
    return parsed->get<State>();
  } catch (const std::exception& e) {
    return base::Wrapf(base::Error::New(e.what()), "parsing {}", path);
  }
}

namespace {

bool permissionsUnsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

}  // namespace

base::Error File::Save(const State& s) {
  std::string text;
  try {
    text = Encode(s);
  } catch (const std::exception& e) {
    return base::Wrapf(base::Error::New(e.what()), "encoding state");
  }
  text += '\n';

  const std::string dir = base::DirName(path);
  if (base::Error e = base::MkdirAll(dir, 0700); e) return base::Wrapf(e, "creating {}", dir);

  auto tmp = base::CreateTemp(dir, "agent-", ".json.tmp");
  if (!tmp.ok()) return base::Wrapf(tmp.error(), "creating temporary state file");
  const std::string tpath = tmp->path;
  int fd = tmp->fd;
  // Whatever happens below, the temporary name is gone when Save returns.
  struct Cleanup {
    const std::string& p;
    int& fd;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      ::unlink(p.c_str());
    }
  } cleanup{tpath, fd};

  if (::fchmod(fd, 0600) != 0 && !permissionsUnsupported(errno)) {
    return base::Wrapf(base::FromErrno(errno), "protecting {}", tpath);
  }
  if (base::Error e = base::WriteAll(fd, text); e) return base::Wrapf(e, "writing {}", tpath);
  // On disk before the rename, so a power loss cannot leave an empty file and lose the link.
  if (::fsync(fd) != 0 && errno != EINVAL && !permissionsUnsupported(errno)) {
    return base::Wrapf(base::FromErrno(errno), "flushing {}", tpath);
  }
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return base::Wrapf(base::FromErrno(errno), "closing {}", tpath);
  if (::rename(tpath.c_str(), path.c_str()) != 0) {
    return base::Wrapf(base::FromErrno(errno), "replacing {}", path);
  }
  // Make the rename itself durable; the new content is in place either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace orvel::store
