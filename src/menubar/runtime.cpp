#include "menubar/runtime.h"

#include <dlfcn.h>

#include <mutex>

namespace orvel::menubar {

namespace {

constexpr const char* kObjcLibrary = "/usr/lib/libobjc.A.dylib";

// objc_msgSend is a trampoline that takes whatever the method takes: every call casts it to the
// exact type of that call.
using MsgSend = void (*)();

class systemRuntime final : public Runtime {
 public:
  void* open(const char* path, int flags) override { return ::dlopen(path, flags); }
  void* symbol(void* lib, const char* name) override { return ::dlsym(lib, name); }
  std::string lastError() override {
    const char* e = ::dlerror();
    return e != nullptr ? e : "not found";
  }

  base::Error ready() override {
    resolve();
    return missing_;
  }

  Id getClass(const char* name) override {
    resolve();
    return getClass_ != nullptr ? getClass_(name) : nullptr;
  }
  Sel registerName(const char* name) override {
    resolve();
    return registerName_ != nullptr ? registerName_(name) : nullptr;
  }
  Id allocateClassPair(Id super, const char* name) override {
    resolve();
    return allocateClassPair_ != nullptr ? allocateClassPair_(super, name, 0) : nullptr;
  }
  bool addMethod(Id cls, Sel op, Imp imp, const char* types) override {
    resolve();
    return addMethod_ != nullptr && addMethod_(cls, op, imp, types) != 0;
  }
  void registerClassPair(Id cls) override {
    resolve();
    if (registerClassPair_ != nullptr) registerClassPair_(cls);
  }
  Id classOf(Id obj) override {
    resolve();
    return classOf_ != nullptr ? classOf_(obj) : nullptr;
  }
  ExceptionPreprocessor setExceptionPreprocessor(ExceptionPreprocessor fn) override {
    resolve();
    return setPreprocessor_ != nullptr ? setPreprocessor_(fn) : nullptr;
  }

  Id send(Id self, Sel op) override { return call<Id>(self, op); }
  Id sendO(Id self, Sel op, Id a) override { return call<Id>(self, op, a); }
  Id sendOO(Id self, Sel op, Id a, Id b) override { return call<Id>(self, op, a, b); }
  Id sendOSO(Id self, Sel op, Id a, Sel s, Id b) override { return call<Id>(self, op, a, s, b); }
  Id sendL(Id self, Sel op, NSInteger a) override { return call<Id>(self, op, a); }
  Id sendD(Id self, Sel op, CGFloat a) override { return call<Id>(self, op, a); }
  Id sendB(Id self, Sel op, bool a) override {
    return call<Id>(self, op, static_cast<ObjcBool>(a));
  }
  Id sendP(Id self, Sel op, const void* p) override { return call<Id>(self, op, p); }
  Id sendPL(Id self, Sel op, const void* p, unsigned long n) override {
    return call<Id>(self, op, p, n);
  }
  Id sendSOBO(Id self, Sel op, Sel s, Id a, bool b, Id c) override {
    return call<Id>(self, op, s, a, static_cast<ObjcBool>(b), c);
  }
  NSInteger sendLongResult(Id self, Sel op) override { return call<NSInteger>(self, op); }
  const char* sendTextResult(Id self, Sel op) override { return call<const char*>(self, op); }
  bool sendBoolS(Id self, Sel op, Sel s) override { return call<ObjcBool>(self, op, s) != 0; }
  bool sendBoolOO(Id self, Sel op, Id a, Id b) override {
    return call<ObjcBool>(self, op, a, b) != 0;
  }
  bool sendBoolOPP(Id self, Sel op, Id a, Id* p, Id* q) override {
    return call<ObjcBool>(self, op, a, p, q) != 0;
  }

 private:
  // Looks the runtime's functions up once; the library is already loaded once AppKit is.
  void resolve() {
    std::call_once(once_, [this] {
      void* lib = ::dlopen(kObjcLibrary, RTLD_NOW | RTLD_GLOBAL);
      if (lib == nullptr) {
        missing_ = base::Error::New(lastError());
        return;
      }
      auto find = [&](const char* name) -> void* {
        void* p = ::dlsym(lib, name);
        if (p == nullptr && !missing_)
          missing_ = base::Errorf("the Objective-C runtime has no {}", name);
        return p;
      };
      getClass_ = reinterpret_cast<Id (*)(const char*)>(find("objc_getClass"));
      registerName_ = reinterpret_cast<Sel (*)(const char*)>(find("sel_registerName"));
      msgSend_ = reinterpret_cast<MsgSend>(find("objc_msgSend"));
      allocateClassPair_ =
          reinterpret_cast<Id (*)(Id, const char*, std::size_t)>(find("objc_allocateClassPair"));
      addMethod_ =
          reinterpret_cast<ObjcBool (*)(Id, Sel, Imp, const char*)>(find("class_addMethod"));
      registerClassPair_ = reinterpret_cast<void (*)(Id)>(find("objc_registerClassPair"));
      // Optional: only tests use the first, and the bridge does without the second.
      classOf_ = reinterpret_cast<Id (*)(Id)>(::dlsym(lib, "object_getClass"));
      setPreprocessor_ = reinterpret_cast<ExceptionPreprocessor (*)(ExceptionPreprocessor)>(
          ::dlsym(lib, "objc_setExceptionPreprocessor"));
      if (missing_) {
        // Half a runtime is no runtime: never call any of it.
        getClass_ = nullptr;
        registerName_ = nullptr;
        msgSend_ = nullptr;
        allocateClassPair_ = nullptr;
        addMethod_ = nullptr;
        registerClassPair_ = nullptr;
        classOf_ = nullptr;
        setPreprocessor_ = nullptr;
      }
    });
  }

  template <class R, class... A>
  R call(Id self, Sel op, A... args) {
    resolve();
    if (msgSend_ == nullptr || self == nullptr) return R{};
    return reinterpret_cast<R (*)(Id, Sel, A...)>(msgSend_)(self, op, args...);
  }

  std::once_flag once_;
  base::Error missing_;
  Id (*getClass_)(const char*) = nullptr;
  Sel (*registerName_)(const char*) = nullptr;
  MsgSend msgSend_ = nullptr;
  Id (*allocateClassPair_)(Id, const char*, std::size_t) = nullptr;
  ObjcBool (*addMethod_)(Id, Sel, Imp, const char*) = nullptr;
  void (*registerClassPair_)(Id) = nullptr;
  Id (*classOf_)(Id) = nullptr;
  ExceptionPreprocessor (*setPreprocessor_)(ExceptionPreprocessor) = nullptr;
};

}  // namespace

Runtime& SystemRuntime() {
  static auto* rt = new systemRuntime();
  return *rt;
}

}  // namespace orvel::menubar
