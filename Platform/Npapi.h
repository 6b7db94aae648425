/*
 * Declares a binary interface in which two tables of function pointers carry the calls: the
 * plug-in calls the browser through NPNetscapeFuncs, and the browser calls the plug-in through
 * NPPluginFuncs. An NPP names the plug-in instance in most of these calls, while scripting calls
 * pass NPObject pointers and NPVariant values. Member order, widths and enum numbers are the
 * contract, so a reordered or retyped member would make one side call the wrong function. The
 * assertions near the end pin the main offsets at compile time, and NP_TABLE_HOLDS must be asked
 * at run time before a member is touched that a shorter table may lack.
 */
#pragma once
// The NPAPI ABI as Linux browsers use it: the types, the two function tables and the constants that pass
// between a browser and a plug-in library. Written from the public ABI; layouts are checked below for
// x86-64 Linux, where every function uses the platform's C calling convention.

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

using NPError = std::int16_t;
using NPReason = std::int16_t;
using NPBool = unsigned char;
using NPMIMEType = char*;
using NPUTF8 = char;
using NPIdentifier = void*;
using NPRegion = void*;

// One per plug-in instance, with one private pointer for each side. The plug-in keeps its state in
// pdata and leaves ndata alone.
struct NPP_t {
  void* pdata;  // the plug-in's
  void* ndata;  // the browser's
};
using NPP = NPP_t*;

// The browser owns this record and its strings. notifyData is the pointer that was given to
// geturlnotify or posturlnotify, which ties a stream to its request; end is 0 when the length is
// not known.
struct NPStream {
  void* pdata;
  void* ndata;
  const char* url;
  std::uint32_t end;
  std::uint32_t lastmodified;
  void* notifyData;
  const char* headers;
};

// A linked list ended by a null next. A negative offset counts back from the end of the stream.
struct NPByteRange {
  std::int32_t offset;
  std::uint32_t length;
  NPByteRange* next;
};

// State handed from a destroyed instance to a later one: destroy fills it in and newp receives it.
// The buffer changes owner, so it has to come from the browser's memalloc.
struct NPSavedData {
  std::int32_t len;
  void* buf;
};

// The order is top, left, bottom, right, not x, y, width, height; a positional initializer has to
// follow it.
struct NPRect {
  std::uint16_t top;
  std::uint16_t left;
  std::uint16_t bottom;
  std::uint16_t right;
};

struct NPSize {
  std::int32_t width;
  std::int32_t height;
};

// The enums have int as their fixed underlying type. This keeps them four bytes wide in structs
// and calls, and lets a number without an enumerator arrive from the other side as a valid value
// that a switch can send to its default.
enum NPWindowType : int { NPWindowTypeWindow = 1, NPWindowTypeDrawable = 2 };

struct NPWindow {
  void* window;
  std::int32_t x;
  std::int32_t y;
  std::uint32_t width;
  std::uint32_t height;
  NPRect clipRect;
  // Its place matters: on this platform it moves type from offset 32 to 40, so code built without
  // it would read the wrong bytes.
  void* ws_info;  // Unix only: the browser's window-system information
  NPWindowType type;
};

// Left incomplete on purpose: the tables pass only pointers to these types, so their layout is not
// needed.
struct NPPrint;  // printing is never used: the plug-in draws nothing
struct NPMenu;
struct NPAsyncSurface;

// Browser variables, asked for with NPN_GetValue.
enum NPNVariable : int {
  // The numbers cross the library boundary, so the gaps must stay and no enumerator may be
  // renumbered.
  NPNVxDisplay = 1,
  NPNVxtAppContext = 2,
  NPNVnetscapeWindow = 3,
  NPNVjavascriptEnabledBool = 4,
  NPNVasdEnabledBool = 5,
  NPNVisOfflineBool = 6,
  NPNVToolkit = 13,
  NPNVSupportsXEmbedBool = 14,
  NPNVWindowNPObject = 15,
  NPNVPluginElementNPObject = 16,
  NPNVSupportsWindowless = 17,
  NPNVprivateModeBool = 18,
  NPNVdocumentOrigin = 22,
  NPNVpluginDrawingModel = 1000,
  NPNVsupportsCoreGraphicsBool = 2001,
  NPNVsupportsCocoaBool = 3001,
};

// Plug-in variables, asked for with NPP_GetValue / NP_GetValue or set with NPN_SetValue.
enum NPPVariable : int {
  // These numbers overlap those of NPNVariable: 14 is NPPVpluginNeedsXEmbed here but
  // NPNVSupportsXEmbedBool there. A number means something only together with the function it was
  // passed to.
  NPPVpluginNameString = 1,
  NPPVpluginDescriptionString = 2,
  NPPVpluginWindowBool = 3,
  NPPVpluginTransparentBool = 4,
  NPPVjavaClass = 5,
  NPPVpluginWindowSize = 6,
  NPPVpluginTimerInterval = 7,
  NPPVpluginScriptableIID = 11,
  NPPVjavascriptPushCallerBool = 12,
  NPPVpluginKeepLibraryInMemory = 13,
  NPPVpluginNeedsXEmbed = 14,
  NPPVpluginScriptableNPObject = 15,
  NPPVformValue = 16,
  NPPVpluginUrlRequestsDisplayedBool = 17,
  NPPVpluginWantsAllNetworkStreams = 18,
  NPPVpluginDrawingModel = 1000,
  NPPVpluginEventModel = 1001,
};

enum NPNURLVariable : int { NPNURLVCookie = 501, NPNURLVProxy = 502 };
enum NPCoordinateSpace : int { NPCoordinateSpacePlugin = 1 };
enum NPFocusDirection : int { NPFocusNext = 0, NPFocusPrevious = 1 };
enum NPImageFormat : int { NPImageFormatBGRA32 = 0x1, NPImageFormatBGRX32 = 0x2 };

// The scripting types.
struct NPObject;
// Declared ahead because NPObject points to its class while the class's functions take NPObject
// pointers.
struct NPClass;

struct NPString {
  const NPUTF8* UTF8Characters;  // not NUL-terminated: UTF8Length says where it ends
  std::uint32_t UTF8Length;
};

enum NPVariantType : int {
  NPVariantType_Void = 0,
  NPVariantType_Null = 1,
  NPVariantType_Bool = 2,
  NPVariantType_Int32 = 3,
  NPVariantType_Double = 4,
  NPVariantType_String = 5,
  NPVariantType_Object = 6,
};

// type says which union member may be read; Void and Null have none. The union is 16 bytes, the
// size of NPString, and starts at offset 8 for alignment, which gives 24. A string or object held
// here carries ownership, so a received result is given back through releasevariantvalue, and a
// string returned to the browser must come from memalloc.
struct NPVariant {
  NPVariantType type;
  union {
    bool boolValue;
    std::int32_t intValue;
    double doubleValue;
    NPString stringValue;
    NPObject* objectValue;
  } value;
};

using NPAllocateFunctionPtr = NPObject* (*)(NPP npp, NPClass* aClass);
using NPDeallocateFunctionPtr = void (*)(NPObject* npobj);
using NPInvalidateFunctionPtr = void (*)(NPObject* npobj);
using NPHasMethodFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPInvokeFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                     std::uint32_t argCount, NPVariant* result);
using NPInvokeDefaultFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, std::uint32_t argCount,
                                            NPVariant* result);
using NPHasPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPGetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, NPVariant* result);
using NPSetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
using NPRemovePropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPEnumerationFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier** value, std::uint32_t* count);
using NPConstructFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, std::uint32_t argCount,
                                        NPVariant* result);

// A table of behaviour shared by the objects of one class. structVersion tells the caller how far
// the table is filled: construct is looked at only from version 3 on. Four bytes of version, four
// of padding and twelve pointers make 104 bytes.
struct NPClass {
  std::uint32_t structVersion;
  NPAllocateFunctionPtr allocate;
  NPDeallocateFunctionPtr deallocate;
  NPInvalidateFunctionPtr invalidate;
  NPHasMethodFunctionPtr hasMethod;
  NPInvokeFunctionPtr invoke;
  NPInvokeDefaultFunctionPtr invokeDefault;
  NPHasPropertyFunctionPtr hasProperty;
  NPGetPropertyFunctionPtr getProperty;
  NPSetPropertyFunctionPtr setProperty;
  NPRemovePropertyFunctionPtr removeProperty;
  NPEnumerationFunctionPtr enumerate;
  NPConstructFunctionPtr construct;
};

// The common head of a scriptable object. An implementation puts it first in a larger struct,
// which its allocate function returns, so one pointer serves for both. The count belongs to
// retainobject and releaseobject; deallocate runs when it falls to zero.
struct NPObject {
  NPClass* _class;
  std::uint32_t referenceCount;
};

// The browser's functions, in table order.
struct NPNetscapeFuncs {
  // The table's length in bytes, which NP_TABLE_HOLDS compares against. With version it fills four
  // bytes, and padding puts the first pointer at offset 8.
  std::uint16_t size;
  std::uint16_t version;
  NPError (*geturl)(NPP instance, const char* url, const char* window);
  NPError (*posturl)(NPP instance, const char* url, const char* window, std::uint32_t len, const char* buf,
                     NPBool file);
  NPError (*requestread)(NPStream* stream, NPByteRange* rangeList);
  NPError (*newstream)(NPP instance, NPMIMEType type, const char* window, NPStream** stream);
  std::int32_t (*write)(NPP instance, NPStream* stream, std::int32_t len, void* buffer);
  NPError (*destroystream)(NPP instance, NPStream* stream, NPReason reason);
  void (*status)(NPP instance, const char* message);
  const char* (*uagent)(NPP instance);
  // The allocator for memory that changes owner across the boundary. Such blocks go back through
  // memfree, not free or delete, since the two sides may use different heaps.
  void* (*memalloc)(std::uint32_t size);
  void (*memfree)(void* ptr);
  std::uint32_t (*memflush)(std::uint32_t size);
  void (*reloadplugins)(NPBool reloadPages);
  void* (*getJavaEnv)();
  void* (*getJavaPeer)(NPP instance);
  NPError (*geturlnotify)(NPP instance, const char* url, const char* target, void* notifyData);
  NPError (*posturlnotify)(NPP instance, const char* url, const char* target, std::uint32_t len,
                           const char* buf, NPBool file, void* notifyData);
  NPError (*getvalue)(NPP instance, NPNVariable variable, void* value);
  NPError (*setvalue)(NPP instance, NPPVariable variable, void* value);
  void (*invalidaterect)(NPP instance, NPRect* rect);
  void (*invalidateregion)(NPP instance, NPRegion region);
  void (*forceredraw)(NPP instance);
  // Equal names give the same identifier, so identifiers can be compared as pointers. They are not
  // freed.
  NPIdentifier (*getstringidentifier)(const NPUTF8* name);
  void (*getstringidentifiers)(const NPUTF8** names, std::int32_t nameCount, NPIdentifier* identifiers);
  NPIdentifier (*getintidentifier)(std::int32_t intid);
  bool (*identifierisstring)(NPIdentifier identifier);
  // The caller owns the returned text and releases it with memfree.
  NPUTF8* (*utf8fromidentifier)(NPIdentifier identifier);
  std::int32_t (*intfromidentifier)(NPIdentifier identifier);
  NPObject* (*createobject)(NPP npp, NPClass* aClass);
  NPObject* (*retainobject)(NPObject* npobj);
  void (*releaseobject)(NPObject* npobj);
  // When this returns true, the caller owns result and passes it to releasevariantvalue once done.
  bool (*invoke)(NPP npp, NPObject* npobj, NPIdentifier methodName, const NPVariant* args,
                 std::uint32_t argCount, NPVariant* result);
  bool (*invokeDefault)(NPP npp, NPObject* npobj, const NPVariant* args, std::uint32_t argCount,
                        NPVariant* result);
  bool (*evaluate)(NPP npp, NPObject* npobj, NPString* script, NPVariant* result);
  bool (*getproperty)(NPP npp, NPObject* npobj, NPIdentifier propertyName, NPVariant* result);
  bool (*setproperty)(NPP npp, NPObject* npobj, NPIdentifier propertyName, const NPVariant* value);
  bool (*removeproperty)(NPP npp, NPObject* npobj, NPIdentifier propertyName);
  bool (*hasproperty)(NPP npp, NPObject* npobj, NPIdentifier propertyName);
  bool (*hasmethod)(NPP npp, NPObject* npobj, NPIdentifier methodName);
  void (*releasevariantvalue)(NPVariant* variant);
  void (*setexception)(NPObject* npobj, const NPUTF8* message);
  // Each push needs a matching pop for the same instance.
  void (*pushpopupsenabledstate)(NPP npp, NPBool enabled);
  void (*poppopupsenabledstate)(NPP npp);
  bool (*enumerate)(NPP npp, NPObject* npobj, NPIdentifier** identifier, std::uint32_t* count);
  // Queues func to run on the browser's main thread. It is the entry meant for other threads, as
  // the rest of the table belongs to the main thread.
  void (*pluginthreadasynccall)(NPP instance, void (*func)(void*), void* userData);
  bool (*construct)(NPP npp, NPObject* npobj, const NPVariant* args, std::uint32_t argCount,
                    NPVariant* result);
  NPError (*getvalueforurl)(NPP instance, NPNURLVariable variable, const char* url, char** value,
                            std::uint32_t* len);
  NPError (*setvalueforurl)(NPP instance, NPNURLVariable variable, const char* url, const char* value,
                            std::uint32_t len);
  NPError (*getauthenticationinfo)(NPP instance, const char* protocol, const char* host, std::int32_t port,
                                   const char* scheme, const char* realm, char** username,
                                   std::uint32_t* ulen, char** password, std::uint32_t* plen);
  std::uint32_t (*scheduletimer)(NPP instance, std::uint32_t interval, NPBool repeat,
                                 void (*timerFunc)(NPP npp, std::uint32_t timerID));
  void (*unscheduletimer)(NPP instance, std::uint32_t timerID);
  NPError (*popupcontextmenu)(NPP instance, NPMenu* menu);
  NPBool (*convertpoint)(NPP instance, double sourceX, double sourceY, NPCoordinateSpace sourceSpace,
                         double* destX, double* destY, NPCoordinateSpace destSpace);
  NPBool (*handleevent)(NPP instance, void* event, NPBool handled);
  NPBool (*unfocusinstance)(NPP instance, NPFocusDirection direction);
  void (*urlredirectresponse)(NPP instance, void* notifyData, NPBool allow);
  // This and the next two pointers occupy bytes 448 to 472, so a 448-byte table does not hold
  // them.
  NPError (*initasyncsurface)(NPP instance, NPSize* size, NPImageFormat format, void* initData,
                              NPAsyncSurface* surface);
  NPError (*finalizeasyncsurface)(NPP instance, NPAsyncSurface* surface);
  void (*setcurrentasyncsurface)(NPP instance, NPAsyncSurface* surface, NPRect* changed);
};

// The plug-in's functions, in table order.
struct NPPluginFuncs {
  std::uint16_t size;
  std::uint16_t version;
  // argn and argv are parallel arrays of argc entries, the names and values of the element's
  // attributes. saved may be null.
  NPError (*newp)(NPMIMEType pluginType, NPP instance, std::uint16_t mode, std::int16_t argc, char* argn[],
                  char* argv[], NPSavedData* saved);
  NPError (*destroy)(NPP instance, NPSavedData** save);
  NPError (*setwindow)(NPP instance, NPWindow* window);
  // The plug-in answers through stype with a delivery mode such as NP_NORMAL or NP_ASFILEONLY.
  NPError (*newstream)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                       std::uint16_t* stype);
  NPError (*destroystream)(NPP instance, NPStream* stream, NPReason reason);
  void (*asfile)(NPP instance, NPStream* stream, const char* fname);
  // Asked before write: the answer is the number of bytes the plug-in is ready to take, and zero
  // makes the browser try again later.
  std::int32_t (*writeready)(NPP instance, NPStream* stream);
  std::int32_t (*write)(NPP instance, NPStream* stream, std::int32_t offset, std::int32_t len, void* buffer);
  void (*print)(NPP instance, NPPrint* platformPrint);
  std::int16_t (*event)(NPP instance, void* event);
  void (*urlnotify)(NPP instance, const char* url, NPReason reason, void* notifyData);
  // A data pointer among the functions. It must stay even when unused, since it keeps getvalue at
  // offset 104 and setvalue at 112.
  void* javaClass;
  NPError (*getvalue)(NPP instance, NPPVariable variable, void* value);
  // Takes a browser variable, whereas setvalue in the browser's table takes a plug-in variable:
  // each side announces its own.
  NPError (*setvalue)(NPP instance, NPNVariable variable, void* value);
  NPBool (*gotfocus)(NPP instance, NPFocusDirection direction);
  void (*lostfocus)(NPP instance);
  void (*urlredirectnotify)(NPP instance, const char* url, std::int32_t status, void* notifyData);
  NPError (*clearsitedata)(const char* site, std::uint64_t flags, std::uint64_t maxAge);
  // Returns a null-terminated array; the array and its strings come from memalloc because the
  // browser frees them.
  char** (*getsiteswithdata)();
  // Starts at offset 160, just past the end of a 160-byte table.
  void (*didComposite)(NPP instance);
};

}  // extern "C"

inline constexpr NPError NPERR_NO_ERROR = 0;
inline constexpr NPError NPERR_GENERIC_ERROR = 1;
inline constexpr NPError NPERR_INVALID_INSTANCE_ERROR = 2;
inline constexpr NPError NPERR_INVALID_FUNCTABLE_ERROR = 3;
inline constexpr NPError NPERR_MODULE_LOAD_FAILED_ERROR = 4;
inline constexpr NPError NPERR_OUT_OF_MEMORY_ERROR = 5;
inline constexpr NPError NPERR_INVALID_PLUGIN_ERROR = 6;
inline constexpr NPError NPERR_INVALID_PARAM = 9;

// Two separate sets share these numbers: NP_EMBED and NP_FULL are values of newp's mode, NP_NORMAL
// and NP_ASFILEONLY of newstream's stype. Both have a 1, so the parameter decides the meaning.
inline constexpr std::uint16_t NP_EMBED = 1;
inline constexpr std::uint16_t NP_FULL = 2;
inline constexpr std::uint16_t NP_NORMAL = 1;
inline constexpr std::uint16_t NP_ASFILEONLY = 4;

// Table versions: the scripting functions exist from 14 on.
inline constexpr std::uint16_t NPVERS_HAS_NPRUNTIME_SCRIPTING = 14;
inline constexpr std::uint16_t NP_VERSION_MINOR = 27;

inline constexpr std::uint32_t NP_CLASS_STRUCT_VERSION = 3;
inline constexpr std::uint32_t NP_CLASS_STRUCT_VERSION_CTOR = 3;

inline constexpr int NPDrawingModelCoreGraphics = 1;
inline constexpr int NPEventModelCocoa = 1;

// The layouts a Linux browser on x86-64 hands over: a browser table of 448 bytes ends after
// urlredirectresponse; a plug-in table of 160 bytes ends after getsiteswithdata.
static_assert(sizeof(void*) == 8, "the layouts below are those of a 64-bit Linux browser");
// When one of these fails, a member was added, dropped, moved or retyped; correct the struct, not
// the number.
static_assert(sizeof(NPP_t) == 16);
static_assert(sizeof(NPString) == 16);
static_assert(sizeof(NPVariant) == 24 && offsetof(NPVariant, value) == 8);
static_assert(sizeof(NPObject) == 16 && offsetof(NPObject, referenceCount) == 8);
static_assert(sizeof(NPClass) == 104 && offsetof(NPClass, construct) == 96);
static_assert(offsetof(NPNetscapeFuncs, geturl) == 8);
// Seven pointers come before uagent: 8 + 7 * 8 = 64. Offsets checked at intervals narrow down
// where a table went out of step.
static_assert(offsetof(NPNetscapeFuncs, uagent) == 64);
static_assert(offsetof(NPNetscapeFuncs, getvalue) == 136);
static_assert(offsetof(NPNetscapeFuncs, getstringidentifier) == 176);
static_assert(offsetof(NPNetscapeFuncs, createobject) == 224);
static_assert(offsetof(NPNetscapeFuncs, releasevariantvalue) == 312);
static_assert(offsetof(NPNetscapeFuncs, urlredirectresponse) + sizeof(void*) == 448);
static_assert(sizeof(NPNetscapeFuncs) == 472);
static_assert(offsetof(NPPluginFuncs, newp) == 8);
static_assert(offsetof(NPPluginFuncs, javaClass) == 96);
static_assert(offsetof(NPPluginFuncs, setvalue) == 112);
static_assert(offsetof(NPPluginFuncs, getsiteswithdata) + sizeof(void*) == 160);
static_assert(sizeof(NPPluginFuncs) == 168);

// Whether a table of `size` bytes holds the member at `offset` of `memberSize` bytes. Browsers hand over
// tables of their own version, so members past their size must be neither read nor written.
constexpr bool npTableHolds(std::uint16_t size, std::size_t offset, std::size_t memberSize) {
  // For size 448, urlredirectresponse at 440 fits (440 + 8 = 448), but initasyncsurface at 448
  // does not (456). The sum is made in std::size_t, so it does not wrap at 16 bits.
  return offset + memberSize <= size;
}
// Takes the table itself, not a pointer, so a pointer is passed as *table. decltype then gives a
// reference, which offsetof cannot use, hence remove_reference_t. Only size is read, as sizeof
// does not evaluate the member. A true answer means that the slot exists; the pointer in it may
// still be null.
#define NP_TABLE_HOLDS(table, member)                                                    \
  npTableHolds((table).size, offsetof(std::remove_reference_t<decltype(table)>, member), \
               sizeof((table).member))
