// The Objective-C runtime and the dynamic loader as a table of functions, so that the same bridge
// code runs against the system's runtime (reached through dlopen/dlsym) or a stand-in in tests.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

namespace orvel::menubar {

// Opaque handles of the runtime: objects (classes included) and selectors.
struct objcObject;
struct objcSelector;
using Id = objcObject*;
using Sel = objcSelector*;
// A method's implementation as class_addMethod takes it; cast to its real type before calling.
using Imp = void (*)();

// The Objective-C BOOL as the calling convention passes it.
#if defined(__aarch64__) || defined(__arm64__)
using ObjcBool = bool;
inline constexpr const char* kBoolEncoding = "B";
#else
using ObjcBool = signed char;
inline constexpr const char* kBoolEncoding = "c";
#endif

// The implementations the controller class gets.
using ObjectImp = void (*)(Id self, Sel op, Id arg);                        // v@:@
using ReopenImp = ObjcBool (*)(Id self, Sel op, Id app, ObjcBool visible);  // B@:@B

// The runtime's exception preprocessor: called with each exception object as it is thrown,
// answers the object to throw.
using ExceptionPreprocessor = Id (*)(Id exception);

// NSInteger and CGFloat on the 64-bit platforms.
using NSInteger = long;
using CGFloat = double;

// One method per shape of arguments and result that the interface sends. A message to nil
// answers nil, zero or no, as the runtime does.
class Runtime {
 public:
  virtual ~Runtime() = default;

  // The dynamic loader: dlopen, dlsym and the text of the last failure.
  virtual void* open(const char* path, int flags) = 0;
  virtual void* symbol(void* lib, const char* name) = 0;
  virtual std::string lastError() = 0;

  // No error when the runtime's functions can be called (checked after AppKit is open).
  virtual base::Error ready() = 0;

  virtual Id getClass(const char* name) = 0;       // objc_getClass; nil when missing
  virtual Sel registerName(const char* name) = 0;  // sel_registerName
  virtual Id allocateClassPair(Id super, const char* name) = 0;
  virtual bool addMethod(Id cls, Sel op, Imp imp, const char* types) = 0;
  virtual void registerClassPair(Id cls) = 0;
  virtual Id classOf(Id obj) = 0;  // object_getClass; nil when the runtime does not export it
  // objc_setExceptionPreprocessor: installs fn and answers the one it replaces. Does nothing and
  // answers null when the runtime has none.
  virtual ExceptionPreprocessor setExceptionPreprocessor(ExceptionPreprocessor fn) = 0;

  // objc_msgSend, typed per call shape. The suffix lists the arguments: O object, S selector,
  // L integer, D double, B yes/no, P pointer. A send whose method returns nothing goes through
  // an object-result shape and its answer is ignored.
  virtual Id send(Id self, Sel op) = 0;
  virtual Id sendO(Id self, Sel op, Id a) = 0;
  virtual Id sendOO(Id self, Sel op, Id a, Id b) = 0;
  virtual Id sendOSO(Id self, Sel op, Id a, Sel s, Id b) = 0;
  virtual Id sendL(Id self, Sel op, NSInteger a) = 0;
  virtual Id sendD(Id self, Sel op, CGFloat a) = 0;
  virtual Id sendB(Id self, Sel op, bool a) = 0;
  virtual Id sendP(Id self, Sel op, const void* p) = 0;
  virtual Id sendPL(Id self, Sel op, const void* p, unsigned long n) = 0;
  virtual Id sendSOBO(Id self, Sel op, Sel s, Id a, bool b, Id c) = 0;
  virtual NSInteger sendLongResult(Id self, Sel op) = 0;
  virtual const char* sendTextResult(Id self, Sel op) = 0;  // UTF8String
  virtual bool sendBoolS(Id self, Sel op, Sel s) = 0;
  virtual bool sendBoolOO(Id self, Sel op, Id a, Id b) = 0;
  virtual bool sendBoolOPP(Id self, Sel op, Id a, Id* p, Id* q) = 0;
};

// The system's runtime, reached through the dynamic loader. One per process; never freed.
Runtime& SystemRuntime();

}  // namespace orvel::menubar
