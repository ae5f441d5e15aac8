// logind's PrepareForSleep: true before the machine sleeps, false once it is awake again.

#include "games/logind_linux.h"

namespace orvel::games {

namespace {

class logindSleep : public SleepWatch {
 public:
  explicit logindSleep(std::function<base::Result<std::unique_ptr<dbus::Bus>>()> connect)
      : connect(std::move(connect)) {}

  base::Error Watch(const base::Context& ctx, std::function<void(bool)> onSleep) override {
    auto bus = connect ? connect() : dbus::Bus::System();
    if (!bus.ok()) return base::Wrapf(bus.error(), "connecting to the system bus");
    auto sub = (*bus)->Subscribe({"org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep"},
                                 [&onSleep](const dbus::Signal& s) {
                                   if (s.args.size() == 1 && s.args[0].type == 'b')
                                     onSleep(s.args[0].flag);
                                 });
    if (!sub.ok()) return base::Wrapf(sub.error(), "watching logind's PrepareForSleep");
    base::Error e = (*bus)->Listen(ctx);
    if (ctx.done()) return {};
    if (!e) return base::Errorf("watching logind's PrepareForSleep: the connection ended");
    return base::Wrapf(e, "watching logind's PrepareForSleep");
  }

 private:
  std::function<base::Result<std::unique_ptr<dbus::Bus>>()> connect;
};

}  // namespace

std::shared_ptr<SleepWatch> NewLogindSleep(
    std::function<base::Result<std::unique_ptr<dbus::Bus>>()> connect) {
  return std::make_shared<logindSleep>(std::move(connect));
}

}  // namespace orvel::games
