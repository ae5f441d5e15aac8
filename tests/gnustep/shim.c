// Test-only shim, preloaded into the built program under GNUstep: it makes GNUstep's AppKit and
// GCC's Objective-C runtime look like the system the program expects, and it watches every
// message the program sends. What it sees goes, one JSON object a line, to the report file named
// by ORVEL_SHIM_REPORT; the driver reads that file and fails the run on any "fail" line. The
// driver's commands arrive, one a line, through the FIFO named by ORVEL_SHIM_CONTROL.
//
// x86-64 only: the message-send trampoline below is written for its calling convention.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <math.h>
#include <objc/message.h>
#include <objc/runtime.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// dlopen compares the whole string with this and OBJC_PATH, so any other spelling of either path
// goes to the real loader unchanged.
#define APPKIT_PATH "/System/Library/Frameworks/AppKit.framework/AppKit"
#define OBJC_PATH "/usr/lib/libobjc.A.dylib"
#define GNUSTEP_GUI "libgnustep-gui.so.0.29"

// Set once by the constructor; shimLookup compares against it to tell whether a message leaves the
// main thread.
static pthread_t mainThread;
// Held for one whole line, so that reports made on different threads don't mix within a line.
static pthread_mutex_t reportMu = PTHREAD_MUTEX_INITIALIZER;
// Stays NULL when no report path is given or it can't be opened. emit then drops its lines, though
// fail still prints to stderr.
static FILE* report;

// ---- the report -------------------------------------------------------------------------------

// A growing text buffer for one JSON line.
struct buf {
  // Start from all zeroes: the first put allocates. The memory belongs to the buffer until emit
  // frees it.
  char* p;
  size_t n, cap;
};

static void put(struct buf* b, const char* s, size_t n) {
  // The extra byte is for the terminator, which isn't counted in n. Five bytes into an empty
  // buffer need 6 and get a capacity of 12; six more then need exactly 12 and fit without growing.
  if (b->n + n + 1 > b->cap) {
    b->cap = (b->n + n + 1) * 2;
    b->p = realloc(b->p, b->cap);
  }
  memcpy(b->p + b->n, s, n);
  b->n += n;
  b->p[b->n] = 0;
}

static void puts_(struct buf* b, const char* s) { put(b, s, strlen(s)); }

// One call adds at most 511 bytes and cuts off the rest, so text of unknown length goes through
// putq instead.
static void putf(struct buf* b, const char* fmt, ...) {
  char tmp[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  put(b, tmp, n < (int)sizeof tmp ? (size_t)n : sizeof tmp - 1);
}

static void putq(struct buf* b, const char* s) {
  puts_(b, "\"");
  for (const unsigned char* c = (const unsigned char*)(s ? s : ""); *c; ++c) {
    if (*c == '"' || *c == '\\') {
      char e[2] = {'\\', (char)*c};
      put(b, e, 2);
    } else if (*c < 0x20) {
      putf(b, "\\u%04x", *c);
    } else {
      put(b, (const char*)c, 1);
    }
  }
  puts_(b, "\"");
}

// Takes over the buffer and frees it even when there is no report, so the caller must not use it
// afterwards. The flush lets the driver see the line while the program is still running, or after
// it has crashed.
static void emit(struct buf* b) {
  pthread_mutex_lock(&reportMu);
  if (report != NULL) {
    fprintf(report, "%s\n", b->p);
    fflush(report);
  }
  pthread_mutex_unlock(&reportMu);
  free(b->p);
}

// One finding that fails the run.
static void fail(const char* fmt, ...) {
  // The message is cut at 1023 bytes. Nothing stops here: the program runs on, so one run can
  // report several findings.
  char tmp[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  fprintf(stderr, "shim: FAIL %s\n", tmp);
  struct buf b = {0};
  puts_(&b, "{\"ev\":\"fail\",\"what\":");
  putq(&b, tmp);
  puts_(&b, "}");
  emit(&b);
}

// ---- messages from C --------------------------------------------------------------------------

static SEL S(const char* name) { return sel_registerName(name); }
static Class C(const char* name) { return objc_getClass(name); }
// Asks GCC's runtime directly and so bypasses objc_msgSend below. The shim's own messages are
// therefore neither checked nor remembered as the program's last message. Cast the result to the
// method's exact signature before calling it, or the arguments land in the wrong registers.
#define IMPL(o, s) objc_msg_lookup((id)(o), (s))

// This and the three helpers after it answer a nil receiver with nil or 0 themselves, so lookups
// can be chained without a test at each step.
static id msg(id o, const char* n) {
  SEL s = S(n);
  return o ? ((id(*)(id, SEL))IMPL(o, s))(o, s) : nil;
}
static id msgO(id o, const char* n, id a) {
  SEL s = S(n);
  return o ? ((id(*)(id, SEL, id))IMPL(o, s))(o, s, a) : nil;
}
static long msgLong(id o, const char* n) {
  SEL s = S(n);
  return o ? ((long (*)(id, SEL))IMPL(o, s))(o, s) : 0;
}
static long msgLongL(id o, const char* n, long a) {
  SEL s = S(n);
  return o ? ((long (*)(id, SEL, long))IMPL(o, s))(o, s, a) : 0;
}
// The string is autoreleased: a thread without a pool must make one first, as controlThread does,
// and whoever keeps the string longer must retain it.
static id str(const char* s) { return ((id(*)(id, SEL, const char*))IMPL(C("NSString"), S("stringWithUTF8String:")))((id)C("NSString"), S("stringWithUTF8String:"), s); }
static const char* utf8(id s) {
  if (s == nil) return "";
  const char* r = ((const char* (*)(id, SEL))IMPL(s, S("UTF8String")))(s, S("UTF8String"));
  return r ? r : "";
}
// Also autoreleased. A count of 0 with a NULL list gives an empty array, which pbClearContents
// relies on.
static id array(id* objs, long n) {
  SEL s = S("arrayWithObjects:count:");
  return ((id(*)(id, SEL, id*, unsigned long))IMPL(C("NSArray"), s))((id)C("NSArray"), s, objs, n);
}
// The caller ends the pool by sending it drain.
static id pool(void) { return msg(msg((id)C("NSAutoreleasePool"), "alloc"), "init"); }

// ---- who is calling ---------------------------------------------------------------------------

// The built program's own code, so that a warning or an exception can be traced to our calls.
static uintptr_t progLo[8], progHi[8];
// How many of the ranges above are filled, at most 8. A range includes its low end and excludes
// its high end.
static int progN;

static int findProgram(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  for (int i = 0; i < info->dlpi_phnum && progN < 8; ++i) {
    // Only loadable segments occupy memory at run time; the other headers describe parts of them
    // or hold metadata.
    if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
    // Addresses in the headers are relative to where the object was loaded. With a load address of
    // 0x555555554000, a segment at 0x1000 starts at 0x555555555000.
    progLo[progN] = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
    progHi[progN] = progLo[progN] + info->dlpi_phdr[i].p_memsz;
    ++progN;
  }
  return 1;  // the first object is the program
}

// One return address inside the program is enough, at any depth among the nearest 64 frames. An
// exception thrown deep inside GNUstep thus counts as ours when a call from the program led to it.
static int calledByProgram(void) {
  void* frames[64];
  int n = backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    uintptr_t a = (uintptr_t)frames[i];
    for (int j = 0; j < progN; ++j) {
      if (a >= progLo[j] && a < progHi[j]) return 1;
    }
  }
  return 0;
}

// The last message the program sent on this thread: a patched method checks its arguments only
// when the program sent it, not when GNUstep calls it for its own reasons.
static __thread id lastSelf;
static __thread SEL lastOp;

// Answers yes at most once for each message sent, because a match clears the mark. When GNUstep
// calls the same method on the same object again from inside, the answer is no. A method that
// needs the answer twice has to keep it in a variable, as alertRunModal does.
static int ours(id self, SEL op) {
  // GCC's runtime may hold several selectors with the same name but different type information, so
  // comparing the pointers would miss matches.
  if (lastSelf != self || lastOp == NULL || !sel_isEqual(lastOp, op)) return 0;
  lastSelf = nil;
  lastOp = NULL;
  return 1;
}

// Compares the text of the name, which likewise ignores type information.
static int named(SEL op, const char* name) { return strcmp(sel_getName(op), name) == 0; }

// Off the main thread the program may only post to it.
static int postingCall(id self, SEL op) {
  // Posting to the main thread is the purpose of the exception, and the remaining entries let a
  // background thread keep the autorelease pool it needs for that.
  if (named(op, "performSelectorOnMainThread:withObject:waitUntilDone:modes:")) return 1;
  if (named(op, "drain")) return 1;
  if (named(op, "new") || named(op, "alloc") || named(op, "init")) {
    // For alloc or new the receiver is the class itself, and its own class is a metaclass; for
    // init it is an instance. The two cases compare different things with NSAutoreleasePool, and a
    // subclass of it is not accepted.
    Class c = object_getClass(self);
    return class_isMetaClass(c) ? self == (id)C("NSAutoreleasePool")
                                : object_getClass(self) == C("NSAutoreleasePool");
  }
  return 0;
}

// Gives the usual notation, such as +[NSMenu alloc] for a class or -[NSMenu addItem:] for an
// instance, cut to fit n bytes.
static void describe(char* out, size_t n, id self, SEL op) {
  Class c = object_getClass(self);
  int meta = class_isMetaClass(c);
  snprintf(out, n, "%c[%s %s]", meta ? '+' : '-', meta ? class_getName((Class)self) : class_getName(c),
           sel_getName(op));
}

// Called by the trampoline for every message the program sends; answers the method to jump to.
__attribute__((visibility("hidden"))) IMP shimLookup(id self, SEL op) {
  // A message to nil is legal and does nothing, so it is neither checked nor remembered.
  if (self != nil) {
    char what[256];
    // A finding here doesn't block the message: the lookup at the end still runs and the runtime
    // deals with the unknown selector in its own way.
    if (!class_respondsToSelector(object_getClass(self), op)) {
      describe(what, sizeof what, self, op);
      fail("unknown selector %s", what);
    }
    if (!pthread_equal(pthread_self(), mainThread) && !postingCall(self, op)) {
      describe(what, sizeof what, self, op);
      fail("sent off the main thread: %s", what);
    }
    // Left for the method about to run, which reads it through ours. Both variables are per
    // thread, so a message sent elsewhere can't overwrite the mark in between.
    lastSelf = self;
    lastOp = op;
  }
  // The trampoline jumps to this address instead of calling it, after taking down its own frame.
  // The method therefore sees the caller's stack arguments in place and returns straight to the
  // program.
  return objc_msg_lookup(self, op);
}

// The system's message send, which GCC's runtime does not have: look the method up, then jump to
// it with every argument register as the caller left it.
__asm__(
    ".text\n"
    ".globl objc_msgSend\n"
    ".type objc_msgSend,@function\n"
    "objc_msgSend:\n"
    ".cfi_startproc\n"
    "  pushq %rbp\n"
    ".cfi_def_cfa_offset 16\n"
    ".cfi_offset %rbp, -16\n"
    "  movq %rsp, %rbp\n"
    ".cfi_def_cfa_register %rbp\n"
    "  subq $192, %rsp\n"
    "  movq %rdi, 0(%rsp)\n"
    "  movq %rsi, 8(%rsp)\n"
    "  movq %rdx, 16(%rsp)\n"
    "  movq %rcx, 24(%rsp)\n"
    "  movq %r8, 32(%rsp)\n"
    "  movq %r9, 40(%rsp)\n"
    "  movq %rax, 48(%rsp)\n"
    "  movdqa %xmm0, 64(%rsp)\n"
    "  movdqa %xmm1, 80(%rsp)\n"
    "  movdqa %xmm2, 96(%rsp)\n"
    "  movdqa %xmm3, 112(%rsp)\n"
    "  movdqa %xmm4, 128(%rsp)\n"
    "  movdqa %xmm5, 144(%rsp)\n"
    "  movdqa %xmm6, 160(%rsp)\n"
    "  movdqa %xmm7, 176(%rsp)\n"
    "  call shimLookup\n"
    "  movq %rax, %r11\n"
    "  movq 0(%rsp), %rdi\n"
    "  movq 8(%rsp), %rsi\n"
    "  movq 16(%rsp), %rdx\n"
    "  movq 24(%rsp), %rcx\n"
    "  movq 32(%rsp), %r8\n"
    "  movq 40(%rsp), %r9\n"
    "  movq 48(%rsp), %rax\n"
    "  movdqa 64(%rsp), %xmm0\n"
    "  movdqa 80(%rsp), %xmm1\n"
    "  movdqa 96(%rsp), %xmm2\n"
    "  movdqa 112(%rsp), %xmm3\n"
    "  movdqa 128(%rsp), %xmm4\n"
    "  movdqa 144(%rsp), %xmm5\n"
    "  movdqa 160(%rsp), %xmm6\n"
    "  movdqa 176(%rsp), %xmm7\n"
    "  leave\n"
    ".cfi_def_cfa %rsp, 8\n"
    "  jmp *%r11\n"
    ".cfi_endproc\n"
    ".size objc_msgSend, .-objc_msgSend\n");

// ---- patching ---------------------------------------------------------------------------------

// Replaces a method where its class or an ancestor defines it (with GCC's runtime,
// class_replaceMethod on an inherited method would change the parent), or adds it to cls when
// nobody has it. Answers the old implementation, or NULL when the method was added.
static IMP patch(Class cls, const char* name, IMP imp, const char* types) {
  SEL op = S(name);
  for (Class c = cls; c != Nil; c = class_getSuperclass(c)) {
    // The list holds only the methods that c itself defines, not inherited ones. Walking upwards
    // from cls thus finds the nearest definition, the one that would really run.
    unsigned n = 0;
    Method* ms = class_copyMethodList(c, &n);
    for (unsigned i = 0; i < n; ++i) {
      if (sel_isEqual(method_getName(ms[i]), op)) {
        // This changes the method for every class that inherits it from c, not just for cls.
        // Replacements must cope with such receivers, and many use ours to leave GNUstep's calls
        // alone.
        IMP old = method_setImplementation(ms[i], imp);
        free(ms);
        return old;
      }
    }
    // The runtime allocates the list for the caller, so both ways out of the loop free it. It is
    // NULL for a class without methods, which free accepts.
    free(ms);
  }
  // Only an added method uses the type string; a replaced one keeps the types it had, so both
  // signatures must agree.
  if (!class_addMethod(cls, op, imp, types)) fail("could not add %s to %s", name, class_getName(cls));
  return NULL;
}

// Class methods live in the metaclass, so pass this to patch to replace a method called with a
// plus sign.
static Class metaOf(const char* name) { return object_getClass((id)C(name)); }

// ---- the stand-in status bar ------------------------------------------------------------------

static id standInBar, standInItem, standInButton, statusMenu;
// The position here is the item's index in the status menu, and hidden uses the same index. The
// pointers are not retained; the menu holds the items.
static id menuItems[64];
static int menuCount;
static int hidden[64];
static id armedRaise;  // a reason: the next tooltip raises it

// Only val is escaped. The names in what and key go in as they are, so pass plain literals.
static void record(const char* what, const char* key, const char* val) {
  struct buf b = {0};
  putf(&b, "{\"ev\":\"%s\",\"%s\":", what, key);
  putq(&b, val);
  puts_(&b, "}");
  emit(&b);
}

// Seventeen significant digits are enough to restore any double exactly, while whole numbers stay
// short: -1.0 is written as -1.
static void recordNum(const char* what, const char* key, double v) {
  struct buf b = {0};
  putf(&b, "{\"ev\":\"%s\",\"%s\":%.17g}", what, key, v);
  emit(&b);
}

static id barStatusItem(id self, SEL op, double length) {
  (void)self;
  (void)op;
  recordNum("statusItem", "length", length);
  if (length != -1.0) fail("statusItemWithLength: got %.17g, not -1", length);
  return standInItem;
}

static id systemStatusBar(id self, SEL op) {
  (void)self;
  (void)op;
  return standInBar;
}

static id itemButton(id self, SEL op) {
  (void)self;
  (void)op;
  return standInButton;
}

static void itemSetMenu(id self, SEL op, id menu) {
  (void)self;
  (void)op;
  // menuAddItem sets statusMenu at the program's first addItem:, so the menu must be filled before
  // it is attached. A menu attached while still empty fails here, because statusMenu is nil.
  if (menu != statusMenu) fail("setMenu: got a menu other than the one the items went into");
  statusMenu = menu;
  recordNum("statusMenu", "items", menuCount);
}

static void buttonSetImage(id self, SEL op, id image) {
  (void)self;
  (void)op;
  struct buf b = {0};
  puts_(&b, "{\"ev\":\"button\",\"image\":");
  // null tells the driver that the image was cleared. Otherwise only the class name is reported,
  // which shows what kind of object arrived but not what it draws.
  if (image == nil) {
    puts_(&b, "null");
  } else {
    putq(&b, class_getName(object_getClass(image)));
  }
  puts_(&b, "}");
  emit(&b);
}

static void buttonSetImageScaling(id self, SEL op, long scaling) {
  (void)self;
  (void)op;
  recordNum("scaling", "value", (double)scaling);
  if (scaling != 0) fail("setImageScaling: got %ld, not 0", scaling);
}

static void buttonSetTitle(id self, SEL op, id title) {
  (void)self;
  (void)op;
  record("buttonTitle", "value", utf8(title));
}

static void buttonSetToolTip(id self, SEL op, id tip) {
  (void)self;
  (void)op;
  record("tooltip", "value", utf8(tip));
  if (armedRaise != nil) {
    // Disarm before raising: the raise doesn't return, and a reason left in place would make every
    // later tooltip throw as well. The tooltip itself has already been reported by now.
    id reason = armedRaise;
    armedRaise = nil;
    SEL s = S("raise:format:");
    ((void (*)(id, SEL, id, id, ...))IMPL(C("NSException"), s))((id)C("NSException"), s,
                                                                str("ShimDrillException"), reason);
  }
}

// Opening the status item's menu: AppKit asks the delegate first.
static void openMenu(const char* by) {
  // No menu appears on screen. The delegate runs before the report line is written, so a driver
  // that waits for menuOpened and then asks for the menu sees what the delegate changed.
  id delegate = msg(statusMenu, "delegate");
  if (delegate != nil) msgO(delegate, "menuWillOpen:", statusMenu);
  record("menuOpened", "by", by);
}

static void buttonPerformClick(id self, SEL op, id sender) {
  (void)self;
  (void)op;
  (void)sender;
  openMenu("click");
}

// The class can't be used until it is registered. Callers add their methods first and then
// register it.
static Class makeClass(const char* name) {
  Class c = objc_allocateClassPair(C("NSObject"), name, 0);
  if (c == Nil) fail("could not make the class %s", name);
  return c;
}

static void makeStandIns(void) {
  Class bar = makeClass("ShimStatusBar");
  // The type string gives the result, then self and the selector, then the arguments: here an
  // object result and one double.
  class_addMethod(bar, S("statusItemWithLength:"), (IMP)barStatusItem, "@@:d");
  objc_registerClassPair(bar);
  Class item = makeClass("ShimStatusItem");
  class_addMethod(item, S("button"), (IMP)itemButton, "@@:");
  class_addMethod(item, S("setMenu:"), (IMP)itemSetMenu, "v@:@");
  objc_registerClassPair(item);
  Class button = makeClass("ShimStatusButton");
  class_addMethod(button, S("setImage:"), (IMP)buttonSetImage, "v@:@");
  class_addMethod(button, S("setImageScaling:"), (IMP)buttonSetImageScaling, "v@:q");
  class_addMethod(button, S("setTitle:"), (IMP)buttonSetTitle, "v@:@");
  class_addMethod(button, S("setToolTip:"), (IMP)buttonSetToolTip, "v@:@");
  class_addMethod(button, S("performClick:"), (IMP)buttonPerformClick, "v@:@");
  objc_registerClassPair(button);
  standInBar = msg((id)bar, "new");
  standInItem = msg((id)item, "new");
  standInButton = msg((id)button, "new");
  patch(metaOf("NSStatusBar"), "systemStatusBar", (IMP)systemStatusBar, "@@:");
}

// ---- menus and items --------------------------------------------------------------------------

static IMP origAddItem, origSetTag, origSetState, origSetEnabled, origSetHidden,
    origSetAutoenables;

// Answers -1 for an item that isn't in the status menu or came after the first 64.
static int itemIndex(id item) {
  for (int i = 0; i < menuCount; ++i) {
    if (menuItems[i] == item) return i;
  }
  return -1;
}

static void menuAddItem(id self, SEL op, id item) {
  if (ours(self, op)) {
    // The first menu the program itself adds an item to is taken as the status menu. Items for
    // other menus are passed on without being recorded.
    if (statusMenu == nil) statusMenu = self;
    if (self == statusMenu && menuCount < 64) {
      const int isSep = ((signed char (*)(id, SEL))IMPL(item, S("isSeparatorItem")))(item, S("isSeparatorItem")) != 0;
      if (!isSep) {
        long tag = msgLong(item, "tag");
        // The tag must be set before the item is added and must equal its position. Separators
        // take a position too but aren't checked: after items 0 and 1 and a separator at 2, the
        // next item must carry tag 3.
        if (tag != menuCount) fail("menu item %d came with the tag %ld", menuCount, tag);
      }
      menuItems[menuCount++] = item;
    }
  }
  ((void (*)(id, SEL, id))origAddItem)(self, op, item);
}

static void itemSetTag(id self, SEL op, long tag) {
  // ours stands first in the condition so that the mark is used up even when the value is fine;
  // itemSetState does the same.
  if (ours(self, op) && (tag < 0 || tag > 15)) fail("setTag: got %ld, not a menu entry", tag);
  ((void (*)(id, SEL, long))origSetTag)(self, op, tag);
}

static void itemSetState(id self, SEL op, long state) {
  if (ours(self, op) && state != 0 && state != 1) fail("setState: got %ld, not 0 or 1", state);
  ((void (*)(id, SEL, long))origSetState)(self, op, state);
}

// The flag is read as an unsigned byte, so a -1 shows up as 255 and fails instead of passing as
// yes.
static void checkBool(const char* name, unsigned char v) {
  if (v > 1) fail("%s got %u, not a yes/no", name, v);
}

static void itemSetEnabled(id self, SEL op, unsigned char on) {
  if (ours(self, op)) checkBool("setEnabled:", on);
  ((void (*)(id, SEL, unsigned char))origSetEnabled)(self, op, on);
}

// GNUstep's menu items cannot hide; remember what the program asked for.
static void itemSetHidden(id self, SEL op, unsigned char on) {
  if (ours(self, op)) checkBool("setHidden:", on);
  // The index is looked up for every caller, so hidden follows the last value set by anyone, but
  // only for items already added to the status menu.
  int i = itemIndex(self);
  if (i >= 0) hidden[i] = on;
  // NULL when patch had to add the method because no class defined it; there is then nothing to
  // pass the call on to.
  if (origSetHidden) ((void (*)(id, SEL, unsigned char))origSetHidden)(self, op, on);
}

static void menuSetAutoenables(id self, SEL op, unsigned char on) {
  if (ours(self, op)) {
    checkBool("setAutoenablesItems:", on);
    // With automatic enabling on, AppKit decides itself which items are enabled and overrides what
    // setEnabled: asked for.
    if (on) fail("setAutoenablesItems: got yes");
  }
  ((void (*)(id, SEL, unsigned char))origSetAutoenables)(self, op, on);
}

// Title, enabled and state are read from the live items, but hidden comes from the shim's own
// array. It sends messages to menu objects, so it belongs on the main thread, where perform calls
// it.
static void dumpMenu(void) {
  struct buf b = {0};
  puts_(&b, "{\"ev\":\"menu\",\"items\":[");
  for (int i = 0; i < menuCount; ++i) {
    id it = menuItems[i];
    const int sep = ((signed char (*)(id, SEL))IMPL(it, S("isSeparatorItem")))(it, S("isSeparatorItem")) != 0;
    const int en = ((signed char (*)(id, SEL))IMPL(it, S("isEnabled")))(it, S("isEnabled")) != 0;
    // Titles can be long and can contain quotes, so they go through putq, while the fixed parts
    // fit within the limit of putf.
    putf(&b, "%s{\"tag\":%ld,\"sep\":%s,\"title\":", i ? "," : "", msgLong(it, "tag"), sep ? "true" : "false");
    putq(&b, utf8(msg(it, "title")));
    putf(&b, ",\"enabled\":%s,\"hidden\":%s,\"state\":%ld}", en ? "true" : "false",
         hidden[i] ? "true" : "false", msgLong(it, "state"));
  }
  puts_(&b, "]}");
  emit(&b);
}

// ---- application, images, alerts --------------------------------------------------------------

static IMP origSetLevel, origActivateIgnoring, origPerformOnMain, origAbortModal, origRunModal,
    origSetString;

// The call ends here: the policy is reported and checked, but GNUstep never receives it.
static void appSetActivationPolicy(id self, SEL op, long policy) {
  (void)self;
  (void)op;
  recordNum("activationPolicy", "value", (double)policy);
  if (policy != 1) fail("setActivationPolicy: got %ld, not 1", policy);
}

static void appActivateIgnoring(id self, SEL op, unsigned char flag) {
  if (ours(self, op)) checkBool("activateIgnoringOtherApps:", flag);
  ((void (*)(id, SEL, unsigned char))origActivateIgnoring)(self, op, flag);
}

static void windowSetLevel(id self, SEL op, long level) {
  // GNUstep sets levels on its own windows as well; those pass through unreported, and only the
  // program's own call has to use 3.
  if (ours(self, op)) {
    recordNum("level", "value", (double)level);
    if (level != 3) fail("setLevel: got %ld, not 3", level);
  }
  ((void (*)(id, SEL, long))origSetLevel)(self, op, level);
}

// Reported only and not passed on, so the image itself is unchanged.
static void imageSetTemplate(id self, SEL op, unsigned char on) {
  (void)self;
  (void)op;
  checkBool("setTemplate:", on);
  recordNum("template", "value", on);
}

// Every symbol is answered as missing, so the program has to take the path it has for a nil image.
static id imageSystemSymbol(id self, SEL op, id name, id description) {
  (void)self;
  (void)op;
  (void)description;
  record("systemSymbol", "name", utf8(name));
  return nil;
}

// The run loop of GNUstep knows no common modes: post in the modes they stand for.
static void performOnMain(id self, SEL op, SEL action, id arg, unsigned char wait, id modes) {
  if (ours(self, op)) checkBool("waitUntilDone:", wait);
  // A nil list counts as 0, skips the loop and is passed on as it came.
  long n = msgLong(modes, "count");
  for (long i = 0; i < n; ++i) {
    id m = ((id(*)(id, SEL, unsigned long))IMPL(modes, S("objectAtIndex:")))(modes, S("objectAtIndex:"), i);
    if (strcmp(utf8(m), "kCFRunLoopCommonModes") == 0) {
      // The whole list is replaced, not just the one entry. Including the modal mode lets a posted
      // call run while an alert is open.
      id three[3] = {str("NSDefaultRunLoopMode"), str("NSModalPanelRunLoopMode"),
                     str("NSEventTrackingRunLoopMode")};
      modes = array(three, 3);
      break;
    }
  }
  ((void (*)(id, SEL, SEL, id, unsigned char, id))origPerformOnMain)(self, op, action, arg, wait, modes);
}

// Tells alertRunModal that an abort came while its modal loop was running.
static int modalAborted;

// GNUstep's modal loop notices the abort only at its next event: give it one.
static void appAbortModal(id self, SEL op) {
  ((void (*)(id, SEL))origAbortModal)(self, op);
  modalAborted = 1;
  // Two doubles, laid out and passed like the point that the event method expects.
  typedef struct {
    double x, y;
  } point;
  SEL s = S("otherEventWithType:location:modifierFlags:timestamp:windowNumber:context:subtype:data1:data2:");
  point zero = {0, 0};
  id ev = ((id(*)(id, SEL, unsigned long, point, unsigned long, double, long, id, short, long, long))IMPL(
      C("NSEvent"), s))((id)C("NSEvent"), s, 15 /* application-defined */, zero, 0, 0, 0, nil, 0, 0, 0);
  // The event goes to the end of the queue and is posted after the abort, so the loop finds the
  // abort already requested when it wakes.
  SEL post = S("postEvent:atStart:");
  ((void (*)(id, SEL, id, unsigned char))IMPL(self, post))(self, post, ev, 0);
  struct buf b = {0};
  puts_(&b, "{\"ev\":\"abortModal\"}");
  emit(&b);
}

static long alertRunModal(id self, SEL op) {
  // Kept in a variable because asking uses up the mark, and the answer is needed again after the
  // alert closes.
  const int mine = ours(self, op);
  if (mine) {
    // Written before the modal loop starts, because that call blocks until the alert ends. The
    // driver learns from this line that an alert is coming.
    struct buf b = {0};
    puts_(&b, "{\"ev\":\"alert\",\"title\":");
    putq(&b, utf8(msg(self, "messageText")));
    puts_(&b, ",\"message\":");
    putq(&b, utf8(msg(self, "informativeText")));
    puts_(&b, ",\"buttons\":[");
    id buttons = msg(self, "buttons");
    long n = msgLong(buttons, "count");
    for (long i = 0; i < n; ++i) {
      id bt = ((id(*)(id, SEL, unsigned long))IMPL(buttons, S("objectAtIndex:")))(buttons, S("objectAtIndex:"), i);
      puts_(&b, i ? ",{\"title\":" : "{\"title\":");
      putq(&b, utf8(msg(bt, "title")));
      puts_(&b, ",\"key\":");
      putq(&b, utf8(msg(bt, "keyEquivalent")));
      puts_(&b, "}");
    }
    puts_(&b, "]}");
    emit(&b);
  }
  // Cleared first, so that an abort from before this alert can't change its result. Afterwards, a
  // result of 1000 or more is kept even if an abort came; only a lower one is replaced.
  modalAborted = 0;
  long r = ((long (*)(id, SEL))origRunModal)(self, op);
  // GNUstep's alert answers an abort with its own code; the system's is this one.
  if (modalAborted && r < 1000) r = -1001;
  modalAborted = 0;
  if (mine) recordNum("alertEnd", "result", (double)r);
  return r;
}

// ---- pasteboard and files ---------------------------------------------------------------------

// As on the system: after clearContents any type may be set.
static long pbClearContents(id self, SEL op) {
  (void)op;
  // Declaring an empty list of types drops the old contents. The new change count is then
  // returned, as callers of clearContents expect.
  SEL s = S("declareTypes:owner:");
  ((int (*)(id, SEL, id, id))IMPL(self, s))(self, s, array(NULL, 0), nil);
  struct buf b = {0};
  puts_(&b, "{\"ev\":\"clearContents\"}");
  emit(&b);
  return msgLong(self, "changeCount");
}

static unsigned char pbSetString(id self, SEL op, id text, id type) {
  const int mine = ours(self, op);
  id types = msg(self, "types");
  // GNUstep takes data only for declared types. After clearContents there are none, so the type is
  // added on demand; one already present isn't added again.
  if (!((signed char (*)(id, SEL, id))IMPL(types, S("containsObject:")))(types, S("containsObject:"), type)) {
    id one[1] = {type};
    SEL s = S("addTypes:owner:");
    ((int (*)(id, SEL, id, id))IMPL(self, s))(self, s, array(one, 1), nil);
  }
  unsigned char ok = ((unsigned char (*)(id, SEL, id, id))origSetString)(self, op, text, type);
  if (mine) {
    struct buf b = {0};
    puts_(&b, "{\"ev\":\"copied\",\"text\":");
    putq(&b, utf8(text));
    puts_(&b, ",\"type\":");
    putq(&b, utf8(type));
    putf(&b, ",\"ok\":%s}", ok ? "true" : "false");
    emit(&b);
    if (!ok) fail("setString:forType: failed");
  }
  return ok;
}

// The Trash of the test's home: $HOME/.Trash.
static unsigned char fmTrash(id self, SEL op, id url, id* result, id* error) {
  (void)self;
  (void)op;
  const char* path = utf8(msg(url, "path"));
  const char* home = getenv("HOME");
  char trash[PATH_MAX], dest[2 * PATH_MAX];
  snprintf(trash, sizeof trash, "%s/.Trash", home ? home : "/tmp");
  // The result is ignored because the folder usually exists after the first call. If it couldn't
  // be made, the rename below fails and ok reports that.
  mkdir(trash, 0700);
  // Only the last part of the path is kept: /tmp/a/b.txt becomes b.txt in the trash folder. A file
  // already there under that name is replaced by the rename.
  const char* base = strrchr(path, '/');
  snprintf(dest, sizeof dest, "%s/%s", trash, base ? base + 1 : path);
  // rename can't move a file to another file system, so the test's files and its home must share
  // one.
  int ok = rename(path, dest) == 0;
  // Both outputs are set to nil whatever happened, so the caller has to go by the returned value.
  if (result) *result = nil;
  if (error) *error = nil;
  struct buf b = {0};
  puts_(&b, "{\"ev\":\"trash\",\"path\":");
  putq(&b, path);
  putf(&b, ",\"ok\":%s}", ok ? "true" : "false");
  emit(&b);
  return ok;
}

// ---- warnings and exceptions ------------------------------------------------------------------

static void nslog(id message) {
  // Installed as NSLog's output handler, so it must print the text itself or the log would be
  // lost.
  const char* text = utf8(message);
  fprintf(stderr, "%s\n", text);
  if (strstr(text, "without pool") != NULL) {
    // GNUstep can cause this warning on its own too. Both cases are reported, but only one with
    // the program on the stack fails the run.
    const int mine = calledByProgram();
    struct buf b = {0};
    putf(&b, "{\"ev\":\"nopool\",\"ours\":%s,\"text\":", mine ? "true" : "false");
    putq(&b, text);
    puts_(&b, "}");
    emit(&b);
    if (mine) fail("autorelease without a pool in our call: %s", text);
  }
}

typedef id (*preprocessor)(id);
// A single slot, NULL while no hook is set. The setter hands back the previous hook so that a new
// one can call it.
static preprocessor exceptionPreprocessor;

// The system runtime's hook, which GCC's runtime lacks: called with every exception thrown.
preprocessor objc_setExceptionPreprocessor(preprocessor fn) {
  preprocessor old = exceptionPreprocessor;
  exceptionPreprocessor = fn;
  return old;
}

void objc_exception_throw(id exception) {
  typedef void (*thrower)(id) __attribute__((noreturn));
  static thrower real;
  // Being preloaded, this function hides the runtime's own. RTLD_NEXT finds the next definition
  // after this library; an ordinary call by name would come back here.
  if (real == NULL) real = (thrower)dlsym(RTLD_NEXT, "objc_exception_throw");
  // The hook may hand back a different exception, and that one is both reported and thrown.
  if (exceptionPreprocessor != NULL) exception = exceptionPreprocessor(exception);
  const int mine = calledByProgram();
  struct buf b = {0};
  puts_(&b, "{\"ev\":\"exception\",\"name\":");
  putq(&b, utf8(msg(exception, "name")));
  puts_(&b, ",\"reason\":");
  putq(&b, utf8(msg(exception, "reason")));
  putf(&b, ",\"ours\":%s}", mine ? "true" : "false");
  emit(&b);
  // Doesn't return, so the report has to be written before it.
  real(exception);
}

// ---- the driver's commands --------------------------------------------------------------------

static void perform(id self, SEL op, id command) {
  (void)self;
  (void)op;
  // Runs on the main thread: controlThread posts each line here, so these commands may use AppKit
  // freely.
  const char* c = utf8(command);
  if (strcmp(c, "open") == 0) {
    openMenu("driver");
  } else if (strncmp(c, "choose ", 7) == 0) {
    long i = atol(c + 7);
    // Reported before the action runs, because the action may open an alert and not return until
    // it closes. For "choose 3" the text after the seventh character is the index, 3.
    record("choose", "item", c + 7);
    msgLongL(statusMenu, "performActionForItemAtIndex:", i);
  } else if (strcmp(c, "menu") == 0) {
    dumpMenu();
  } else if (strcmp(c, "reopen") == 0) {
    id app = msg((id)C("NSApplication"), "sharedApplication");
    id delegate = msg(app, "delegate");
    SEL s = S("applicationShouldHandleReopen:hasVisibleWindows:");
    unsigned char r = ((unsigned char (*)(id, SEL, id, unsigned char))IMPL(delegate, s))(delegate, s, app, 0);
    recordNum("reopen", "answer", r);
  } else if (strcmp(c, "paste") == 0) {
    id pb = msg((id)C("NSPasteboard"), "generalPasteboard");
    record("pasteboard", "text", utf8(msgO(pb, "stringForType:", str("public.utf8-plain-text"))));
  } else if (strncmp(c, "raise ", 6) == 0) {
    // The string is autoreleased and must outlive this command, since it waits for the next
    // tooltip.
    armedRaise = msg(str(c + 6), "retain");
    record("armed", "reason", c + 6);
  } else {
    fail("unknown driver command %s", c);
  }
}

// Receives the posted commands. setUp has to create it before starting the control thread.
static id driverObject;

static void* controlThread(void* arg) {
  const char* path = arg;
  for (;;) {
    // Opening a FIFO for reading waits until someone opens it for writing. When the last writer
    // closes it, fgets reports the end and the loop opens it again, so the driver may open and
    // close it for each command. The thread ends if the path can't be opened.
    FILE* f = fopen(path, "r");
    if (f == NULL) return NULL;
    char line[512];
    // A line longer than 511 bytes arrives in pieces, each treated as a command of its own.
    while (fgets(line, sizeof line, f) != NULL) {
      line[strcspn(line, "\n")] = 0;
      if (!line[0]) continue;
      // This thread has no pool of its own, and the strings and the array below are autoreleased,
      // so each command gets one.
      id p = pool();
      id modes[3] = {str("NSDefaultRunLoopMode"), str("NSModalPanelRunLoopMode"),
                     str("NSEventTrackingRunLoopMode")};
      // The call doesn't wait, since a command may sit in a modal alert while the next one has to
      // get through to close it. For the same reason it is posted in the modal and tracking modes
      // too. The posted call retains its argument, so draining the pool right afterwards is fine.
      SEL s = S("performSelectorOnMainThread:withObject:waitUntilDone:modes:");
      ((void (*)(id, SEL, SEL, id, unsigned char, id))IMPL(driverObject, s))(
          driverObject, s, S("shimPerform:"), str(line), 0, array(modes, 3));
      msg(p, "drain");
    }
    fclose(f);
  }
}

// ---- set-up -----------------------------------------------------------------------------------

static void setUp(void) {
  id p = pool();
  // Looked up by name at run time, so the shim needs no link to GNUstep. If it isn't found, NSLog
  // stays as it was and missing pools go unreported.
  void** handler = dlsym(RTLD_DEFAULT, "_NSLog_printf_handler");
  if (handler != NULL) *handler = (void*)nslog;

  makeStandIns();
  // The old implementation is kept only where the replacement passes the call on; here and in the
  // similar lines below it is dropped.
  patch(C("NSApplication"), "setActivationPolicy:", (IMP)appSetActivationPolicy, "v@:q");
  origActivateIgnoring = patch(C("NSApplication"), "activateIgnoringOtherApps:", (IMP)appActivateIgnoring, "v@:C");
  origAbortModal = patch(C("NSApplication"), "abortModal", (IMP)appAbortModal, "v@:");
  origSetLevel = patch(C("NSWindow"), "setLevel:", (IMP)windowSetLevel, "v@:q");
  origRunModal = patch(C("NSAlert"), "runModal", (IMP)alertRunModal, "q@:");
  origAddItem = patch(C("NSMenu"), "addItem:", (IMP)menuAddItem, "v@:@");
  origSetAutoenables = patch(C("NSMenu"), "setAutoenablesItems:", (IMP)menuSetAutoenables, "v@:C");
  origSetTag = patch(C("NSMenuItem"), "setTag:", (IMP)itemSetTag, "v@:q");
  origSetState = patch(C("NSMenuItem"), "setState:", (IMP)itemSetState, "v@:q");
  origSetEnabled = patch(C("NSMenuItem"), "setEnabled:", (IMP)itemSetEnabled, "v@:C");
  origSetHidden = patch(C("NSMenuItem"), "setHidden:", (IMP)itemSetHidden, "v@:C");
  patch(C("NSImage"), "setTemplate:", (IMP)imageSetTemplate, "v@:C");
  patch(metaOf("NSImage"), "imageWithSystemSymbolName:accessibilityDescription:", (IMP)imageSystemSymbol, "@@:@@");
  // Defined on NSObject, so this covers the posts of nearly every object, including those of
  // driverObject.
  origPerformOnMain = patch(C("NSObject"), "performSelectorOnMainThread:withObject:waitUntilDone:modes:",
                            (IMP)performOnMain, "v@::@C@");
  patch(C("NSPasteboard"), "clearContents", (IMP)pbClearContents, "q@:");
  origSetString = patch(C("NSPasteboard"), "setString:forType:", (IMP)pbSetString, "C@:@@");
  patch(C("NSFileManager"), "trashItemAtURL:resultingItemURL:error:", (IMP)fmTrash, "C@:@^@^@");

  Class d = makeClass("ShimDriver");
  class_addMethod(d, S("shimPerform:"), (IMP)perform, "v@:@");
  objc_registerClassPair(d);
  driverObject = msg((id)d, "new");
  const char* control = getenv("ORVEL_SHIM_CONTROL");
  if (control != NULL) {
    pthread_t t;
    // Started after all the patches and driverObject are in place, because a command may already
    // be waiting in the FIFO.
    pthread_create(&t, NULL, controlThread, (void*)control);
    pthread_detach(t);
  }
  msg(p, "drain");
  // The last step, so a driver that waits for this line knows that the patches are active.
  struct buf b = {0};
  puts_(&b, "{\"ev\":\"ready\"}");
  emit(&b);
}

// The fixed paths of the system's libraries lead to GNUstep's, and the runtime's to this shim,
// which carries the message send and depends on GCC's runtime for the rest.
void* dlopen(const char* path, int flags) {
  static void* (*real)(const char*, int);
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  // Must come from the next library in search order; calling dlopen by name would recurse into
  // this function.
  if (real == NULL) real = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
  if (path != NULL && strcmp(path, APPKIT_PATH) == 0) {
    void* h = real(GNUSTEP_GUI, flags);
    // setUp finds its classes by name, so it can only run once GNUstep's library is loaded. A
    // failed load doesn't use up the once, and a later attempt can still set up. The caller gets
    // the handle only after the patches are done.
    if (h != NULL) pthread_once(&once, setUp);
    record("dlopen", "path", path);
    return h;
  }
  if (path != NULL && strcmp(path, OBJC_PATH) == 0) {
    Dl_info self;
    // The address of this very function tells the loader which file the shim was loaded from.
    // Opening that file again gives a handle through which dlsym finds objc_msgSend here and the
    // other functions in its dependencies.
    if (dladdr((void*)&dlopen, &self) == 0) return NULL;
    return real(self.dli_fname, flags);
  }
  return real(path, flags);
}

// Runs while the program is being loaded, before main, so the current thread is the main one and
// the ranges are known before the program sends anything. The report is opened for appending,
// which keeps lines already in the file.
__attribute__((constructor)) static void start(void) {
  mainThread = pthread_self();
  dl_iterate_phdr(findProgram, NULL);
  const char* path = getenv("ORVEL_SHIM_REPORT");
  if (path != NULL) report = fopen(path, "a");
}
