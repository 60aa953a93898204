// The WebView2 declarations against the published table of the runtime's
// interfaces: each declared method's vtable slot, read from its member
// pointer (the C++ ABI GCC uses on Linux and on Windows stores a virtual
// method's pointer as 1 + its byte offset in the vtable), must be the slot
// the table gives for that name, every declared interface must declare
// every slot up to its last, and its interface id must be the table's.
#include "webview/webview2_abi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <objbase.h>
#endif

namespace webview::wv2 {
namespace {

// The published table: every interface's id and its methods from slot 3 on.
struct Published {
  // The key that joins this table to the declared interfaces, so it must be spelled exactly like
  // the name passed to Declared.
  const char* name;
  // Upper-case digits without braces, because the tests compare it as text with the output of
  // GuidText, which prints upper case.
  const char* iid;
  // The method at index i belongs in slot i + 3, as IUnknown's three come before it. The list may
  // run past the last method the header declares, which lets the header grow and still be checked
  // without a change here.
  std::vector<std::string> methods;
};
// Built on the first call and then shared, so the returned reference and pointers to its elements
// stay valid for the rest of the run; the slot test stores such pointers in a map. Five of the
// interfaces, such as ICoreWebView2ExecuteScriptCompletedHandler, have no entry in
// DeclaredInterfaces. They take part only in the id parsing test.
const std::vector<Published>& Table() {
  static const std::vector<Published> table = {
      {"ICoreWebView2",
       "76ECEACB-0462-4D94-AC83-423A6793775E",
       {"get_Settings",
        "get_Source",
        "Navigate",
        "NavigateToString",
        "add_NavigationStarting",
        "remove_NavigationStarting",
        "add_ContentLoading",
        "remove_ContentLoading",
        "add_SourceChanged",
        "remove_SourceChanged",
        "add_HistoryChanged",
        "remove_HistoryChanged",
        "add_NavigationCompleted",
        "remove_NavigationCompleted",
        "add_FrameNavigationStarting",
        "remove_FrameNavigationStarting",
        "add_FrameNavigationCompleted",
        "remove_FrameNavigationCompleted",
        "add_ScriptDialogOpening",
        "remove_ScriptDialogOpening",
        "add_PermissionRequested",
        "remove_PermissionRequested",
        "add_ProcessFailed",
        "remove_ProcessFailed",
        "AddScriptToExecuteOnDocumentCreated",
        "RemoveScriptToExecuteOnDocumentCreated",
        "ExecuteScript",
        "CapturePreview",
        "Reload",
        "PostWebMessageAsJson",
        "PostWebMessageAsString",
        "add_WebMessageReceived",
        "remove_WebMessageReceived",
        "CallDevToolsProtocolMethod",
        "get_BrowserProcessId",
        "get_CanGoBack",
        "get_CanGoForward",
        "GoBack",
        "GoForward",
        "GetDevToolsProtocolEventReceiver",
        "Stop",
        "add_NewWindowRequested",
        "remove_NewWindowRequested",
        "add_DocumentTitleChanged",
        "remove_DocumentTitleChanged",
        "get_DocumentTitle",
        "AddHostObjectToScript",
        "RemoveHostObjectFromScript",
        "OpenDevToolsWindow",
        "add_ContainsFullScreenElementChanged",
        "remove_ContainsFullScreenElementChanged",
        "get_ContainsFullScreenElement",
        "add_WebResourceRequested",
        "remove_WebResourceRequested",
        "AddWebResourceRequestedFilter",
        "RemoveWebResourceRequestedFilter",
        "add_WindowCloseRequested",
        "remove_WindowCloseRequested"}},
      {"ICoreWebView2Controller",
       "4D00C0D1-9434-4EB6-8078-8697A560334F",
       {"get_IsVisible",
        "put_IsVisible",
        "get_Bounds",
        "put_Bounds",
        "get_ZoomFactor",
        "put_ZoomFactor",
        "add_ZoomFactorChanged",
        "remove_ZoomFactorChanged",
        "SetBoundsAndZoomFactor",
        "MoveFocus",
        "add_MoveFocusRequested",
        "remove_MoveFocusRequested",
        "add_GotFocus",
        "remove_GotFocus",
        "add_LostFocus",
        "remove_LostFocus",
        "add_AcceleratorKeyPressed",
        "remove_AcceleratorKeyPressed",
        "get_ParentWindow",
        "put_ParentWindow",
        "NotifyParentWindowPositionChanged",
        "Close",
        "get_CoreWebView2"}},
      {"ICoreWebView2Environment",
       "B96D755E-0319-4E92-A296-23436F46A1FC",
       {"CreateCoreWebView2Controller", "CreateWebResourceResponse", "get_BrowserVersionString",
        "add_NewBrowserVersionAvailable", "remove_NewBrowserVersionAvailable"}},
      {"ICoreWebView2Settings",
       "E562E4F0-D7FA-43AC-8D71-C05150499F00",
       {"get_IsScriptEnabled", "put_IsScriptEnabled", "get_IsWebMessageEnabled",
        "put_IsWebMessageEnabled", "get_AreDefaultScriptDialogsEnabled",
        "put_AreDefaultScriptDialogsEnabled", "get_IsStatusBarEnabled", "put_IsStatusBarEnabled",
        "get_AreDevToolsEnabled", "put_AreDevToolsEnabled", "get_AreDefaultContextMenusEnabled",
        "put_AreDefaultContextMenusEnabled", "get_AreHostObjectsAllowed",
        "put_AreHostObjectsAllowed", "get_IsZoomControlEnabled", "put_IsZoomControlEnabled",
        "get_IsBuiltInErrorPageEnabled", "put_IsBuiltInErrorPageEnabled"}},
      {"ICoreWebView2EnvironmentOptions",
       "2FDE08A8-1E9A-4766-8C05-95A9CEB9D1C5",
       {"get_AdditionalBrowserArguments", "put_AdditionalBrowserArguments", "get_Language",
        "put_Language", "get_TargetCompatibleBrowserVersion", "put_TargetCompatibleBrowserVersion",
        "get_AllowSingleSignOnUsingOSPrimaryAccount",
        "put_AllowSingleSignOnUsingOSPrimaryAccount"}},
      {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler",
       "4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D",
       {"Invoke"}},
      {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler",
       "6C4819F3-C9B7-4260-8127-C9F5BDE7F68C",
       {"Invoke"}},
      {"ICoreWebView2ExecuteScriptCompletedHandler",
       "49511172-CC67-4BCA-9923-137112F4C4CC",
       {"Invoke"}},
      {"ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler",
       "B99369F3-9B11-47B5-BC6F-8E7895FCEA17",
       {"Invoke"}},
      {"ICoreWebView2WebMessageReceivedEventHandler",
       "57213F19-00E6-49FA-8E07-898EA01ECBD2",
       {"Invoke"}},
      {"ICoreWebView2WebMessageReceivedEventArgs",
       "0F99A40C-E962-4207-9E92-E3D542EFF849",
       {"get_Source", "get_WebMessageAsJson", "TryGetWebMessageAsString"}},
      {"ICoreWebView2NavigationStartingEventHandler",
       "9ADBE429-F36D-432B-9DDC-F8881FBD76E3",
       {"Invoke"}},
      {"ICoreWebView2NavigationStartingEventArgs",
       "5B495469-E119-438A-9B18-7604F25F2E49",
       {"get_Uri", "get_IsUserInitiated", "get_IsRedirected", "get_RequestHeaders", "get_Cancel",
        "put_Cancel", "get_NavigationId"}},
      {"ICoreWebView2NavigationCompletedEventHandler",
       "D33A35BF-1C49-4F98-93AB-006E0533FE1C",
       {"Invoke"}},
      {"ICoreWebView2NavigationCompletedEventArgs",
       "30D68B7D-20D9-4752-A9CA-EC8448FBB5C1",
       {"get_IsSuccess", "get_WebErrorStatus", "get_NavigationId"}},
      {"ICoreWebView2NewWindowRequestedEventHandler",
       "D4C185FE-C81C-4989-97AF-2D3FA7AB5651",
       {"Invoke"}},
      {"ICoreWebView2NewWindowRequestedEventArgs",
       "34ACB11C-FC37-4418-9132-F9C21D1EAFB9",
       {"get_Uri", "put_NewWindow", "get_NewWindow", "put_Handled", "get_Handled",
        "get_IsUserInitiated", "GetDeferral", "get_WindowFeatures"}},
      {"ICoreWebView2ProcessFailedEventHandler",
       "79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1",
       {"Invoke"}},
      {"ICoreWebView2ProcessFailedEventArgs",
       "8155A9A4-1474-4A86-8CAE-151B0FA6B8CA",
       {"get_ProcessFailedKind"}},
      {"ICoreWebView2WindowCloseRequestedEventHandler",
       "5C19E9E0-092F-486B-AFFA-CA8231913039",
       {"Invoke"}},
  };
  return table;
}

// M is deduced as a member function pointer of any signature, so one function serves every method.
// It looks only at the pointer's stored value: no object is needed and nothing is called, which is
// how purely abstract interfaces can be tested without the runtime. With 8-byte pointers
// get_Settings is stored as 1 + 3 * 8 = 25, and (25 - 1) / 8 gives slot 3.
template <class M>
long SlotOf(M method) {
  // Mirrors the two words of a member function pointer in that ABI: the function address or
  // encoded vtable offset, then the adjustment to apply to the object pointer.
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } raw;
  // Stops the build under an ABI whose member pointers have another size. Microsoft's compiler,
  // for one, uses a single word for a class with single inheritance, and decoding that as two
  // words would read past it.
  static_assert(sizeof(M) == sizeof raw);
  // No cast leads from a member pointer to an integer, and reading it through a pointer to another
  // type would break the aliasing rules, so the bytes are copied.
  std::memcpy(&raw, &method, sizeof raw);
  // An ordinary function's address is even, so a clear low bit means that the method is not
  // virtual. A nonzero adjustment means that it comes from a base that does not start at the
  // object's own address, and its slot would then count in another vtable. The result -1 equals no
  // expected slot, so either case shows up as a failed comparison.
  if ((raw.ptr & 1) == 0 || raw.adj != 0) return -1;  // not a virtual method of the base
  // Dividing by the pointer size makes this work for 32-bit builds too: there slot 3 is stored as
  // 13, and 12 / 4 is again 3.
  return static_cast<long>((raw.ptr - 1) / sizeof(void*));
}

// The reverse of ParseGuid, so that ids can be compared as text and a failed test prints both in
// readable form.
std::string GuidText(const GUID& g) {
  // The text is always 8 + 4 + 4 + 4 + 12 digits and 4 hyphens, 36 characters, which fits with its
  // terminating null.
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// What the header says about one interface, in a form that can be set against a Published entry:
// the same name, the parsed id and the methods with their measured slots.
struct DeclaredInterface {
  std::string name;
  GUID iid;
  // Each pair is a method name and the slot SlotOf found for it. The order is that of the SLOT
  // lines and has to follow the published order, because the test compares the two lists index by
  // index.
  std::vector<std::pair<std::string, long>> slots;
};
// Takes the list by value and moves it into the result, so the strings built by the SLOT lines are
// not copied a second time.
DeclaredInterface Declared(const char* name, const GUID& iid,
                           std::vector<std::pair<std::string, long>> slots) {
  return {name, iid, std::move(slots)};
}

// A declared method by name, with the slot its member pointer gives.
#define SLOT(interface, method) \
  std::pair<std::string, long> { #method, SlotOf(&interface::method) }

// Written by hand, since C++ offers no way to list a class's virtual methods. When a method or
// interface is added to the header, add its line here too, at the same place in the order; the
// tests see only what is listed. A renamed or removed method needs no such care, because its SLOT
// line stops compiling. The interface id is read from Iid<T>, so it needs no second copy here.
std::vector<DeclaredInterface> DeclaredInterfaces() {
  return {
      Declared("ICoreWebView2", Iid<ICoreWebView2>::value,
               {
                   SLOT(ICoreWebView2, get_Settings),
                   SLOT(ICoreWebView2, get_Source),
                   SLOT(ICoreWebView2, Navigate),
                   SLOT(ICoreWebView2, NavigateToString),
                   SLOT(ICoreWebView2, add_NavigationStarting),
                   SLOT(ICoreWebView2, remove_NavigationStarting),
                   SLOT(ICoreWebView2, add_ContentLoading),
                   SLOT(ICoreWebView2, remove_ContentLoading),
                   SLOT(ICoreWebView2, add_SourceChanged),
                   SLOT(ICoreWebView2, remove_SourceChanged),
                   SLOT(ICoreWebView2, add_HistoryChanged),
                   SLOT(ICoreWebView2, remove_HistoryChanged),
                   SLOT(ICoreWebView2, add_NavigationCompleted),
                   SLOT(ICoreWebView2, remove_NavigationCompleted),
                   SLOT(ICoreWebView2, add_FrameNavigationStarting),
                   SLOT(ICoreWebView2, remove_FrameNavigationStarting),
                   SLOT(ICoreWebView2, add_FrameNavigationCompleted),
                   SLOT(ICoreWebView2, remove_FrameNavigationCompleted),
                   SLOT(ICoreWebView2, add_ScriptDialogOpening),
                   SLOT(ICoreWebView2, remove_ScriptDialogOpening),
                   SLOT(ICoreWebView2, add_PermissionRequested),
                   SLOT(ICoreWebView2, remove_PermissionRequested),
                   SLOT(ICoreWebView2, add_ProcessFailed),
                   SLOT(ICoreWebView2, remove_ProcessFailed),
                   SLOT(ICoreWebView2, AddScriptToExecuteOnDocumentCreated),
                   SLOT(ICoreWebView2, RemoveScriptToExecuteOnDocumentCreated),
                   SLOT(ICoreWebView2, ExecuteScript),
                   SLOT(ICoreWebView2, CapturePreview),
                   SLOT(ICoreWebView2, Reload),
                   SLOT(ICoreWebView2, PostWebMessageAsJson),
                   SLOT(ICoreWebView2, PostWebMessageAsString),
                   SLOT(ICoreWebView2, add_WebMessageReceived),
                   SLOT(ICoreWebView2, remove_WebMessageReceived),
                   SLOT(ICoreWebView2, CallDevToolsProtocolMethod),
                   SLOT(ICoreWebView2, get_BrowserProcessId),
                   SLOT(ICoreWebView2, get_CanGoBack),
                   SLOT(ICoreWebView2, get_CanGoForward),
                   SLOT(ICoreWebView2, GoBack),
                   SLOT(ICoreWebView2, GoForward),
                   SLOT(ICoreWebView2, GetDevToolsProtocolEventReceiver),
                   SLOT(ICoreWebView2, Stop),
                   SLOT(ICoreWebView2, add_NewWindowRequested),
                   SLOT(ICoreWebView2, remove_NewWindowRequested),
               }),
      Declared("ICoreWebView2Controller", Iid<ICoreWebView2Controller>::value,
               {
                   SLOT(ICoreWebView2Controller, get_IsVisible),
                   SLOT(ICoreWebView2Controller, put_IsVisible),
                   SLOT(ICoreWebView2Controller, get_Bounds),
                   SLOT(ICoreWebView2Controller, put_Bounds),
                   SLOT(ICoreWebView2Controller, get_ZoomFactor),
                   SLOT(ICoreWebView2Controller, put_ZoomFactor),
                   SLOT(ICoreWebView2Controller, add_ZoomFactorChanged),
                   SLOT(ICoreWebView2Controller, remove_ZoomFactorChanged),
                   SLOT(ICoreWebView2Controller, SetBoundsAndZoomFactor),
                   SLOT(ICoreWebView2Controller, MoveFocus),
                   SLOT(ICoreWebView2Controller, add_MoveFocusRequested),
                   SLOT(ICoreWebView2Controller, remove_MoveFocusRequested),
                   SLOT(ICoreWebView2Controller, add_GotFocus),
                   SLOT(ICoreWebView2Controller, remove_GotFocus),
                   SLOT(ICoreWebView2Controller, add_LostFocus),
                   SLOT(ICoreWebView2Controller, remove_LostFocus),
                   SLOT(ICoreWebView2Controller, add_AcceleratorKeyPressed),
                   SLOT(ICoreWebView2Controller, remove_AcceleratorKeyPressed),
                   SLOT(ICoreWebView2Controller, get_ParentWindow),
                   SLOT(ICoreWebView2Controller, put_ParentWindow),
                   SLOT(ICoreWebView2Controller, NotifyParentWindowPositionChanged),
                   SLOT(ICoreWebView2Controller, Close),
                   SLOT(ICoreWebView2Controller, get_CoreWebView2),
               }),
      Declared("ICoreWebView2Environment", Iid<ICoreWebView2Environment>::value,
               {
                   SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller),
               }),
      Declared("ICoreWebView2Settings", Iid<ICoreWebView2Settings>::value,
               {
                   SLOT(ICoreWebView2Settings, get_IsScriptEnabled),
                   SLOT(ICoreWebView2Settings, put_IsScriptEnabled),
                   SLOT(ICoreWebView2Settings, get_IsWebMessageEnabled),
                   SLOT(ICoreWebView2Settings, put_IsWebMessageEnabled),
                   SLOT(ICoreWebView2Settings, get_AreDefaultScriptDialogsEnabled),
                   SLOT(ICoreWebView2Settings, put_AreDefaultScriptDialogsEnabled),
                   SLOT(ICoreWebView2Settings, get_IsStatusBarEnabled),
                   SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled),
                   SLOT(ICoreWebView2Settings, get_AreDevToolsEnabled),
                   SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled),
                   SLOT(ICoreWebView2Settings, get_AreDefaultContextMenusEnabled),
                   SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled),
                   SLOT(ICoreWebView2Settings, get_AreHostObjectsAllowed),
                   SLOT(ICoreWebView2Settings, put_AreHostObjectsAllowed),
                   SLOT(ICoreWebView2Settings, get_IsZoomControlEnabled),
                   SLOT(ICoreWebView2Settings, put_IsZoomControlEnabled),
                   SLOT(ICoreWebView2Settings, get_IsBuiltInErrorPageEnabled),
                   SLOT(ICoreWebView2Settings, put_IsBuiltInErrorPageEnabled),
               }),
      Declared(
          "ICoreWebView2EnvironmentOptions", Iid<ICoreWebView2EnvironmentOptions>::value,
          {
              SLOT(ICoreWebView2EnvironmentOptions, get_AdditionalBrowserArguments),
              SLOT(ICoreWebView2EnvironmentOptions, put_AdditionalBrowserArguments),
              SLOT(ICoreWebView2EnvironmentOptions, get_Language),
              SLOT(ICoreWebView2EnvironmentOptions, put_Language),
              SLOT(ICoreWebView2EnvironmentOptions, get_TargetCompatibleBrowserVersion),
              SLOT(ICoreWebView2EnvironmentOptions, put_TargetCompatibleBrowserVersion),
              SLOT(ICoreWebView2EnvironmentOptions, get_AllowSingleSignOnUsingOSPrimaryAccount),
              SLOT(ICoreWebView2EnvironmentOptions, put_AllowSingleSignOnUsingOSPrimaryAccount),
          }),
      Declared("ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler",
               Iid<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::value,
               {
                   SLOT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke),
               }),
      Declared("ICoreWebView2CreateCoreWebView2ControllerCompletedHandler",
               Iid<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::value,
               {
                   SLOT(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke),
               }),
      Declared("ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler",
               Iid<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::value,
               {
                   SLOT(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, Invoke),
               }),
      Declared("ICoreWebView2WebMessageReceivedEventHandler",
               Iid<ICoreWebView2WebMessageReceivedEventHandler>::value,
               {
                   SLOT(ICoreWebView2WebMessageReceivedEventHandler, Invoke),
               }),
      Declared("ICoreWebView2WebMessageReceivedEventArgs",
               Iid<ICoreWebView2WebMessageReceivedEventArgs>::value,
               {
                   SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_Source),
                   SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_WebMessageAsJson),
                   SLOT(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString),
               }),
      Declared("ICoreWebView2NavigationStartingEventHandler",
               Iid<ICoreWebView2NavigationStartingEventHandler>::value,
               {
                   SLOT(ICoreWebView2NavigationStartingEventHandler, Invoke),
               }),
      Declared("ICoreWebView2NavigationStartingEventArgs",
               Iid<ICoreWebView2NavigationStartingEventArgs>::value,
               {
                   SLOT(ICoreWebView2NavigationStartingEventArgs, get_Uri),
                   SLOT(ICoreWebView2NavigationStartingEventArgs, get_IsUserInitiated),
                   SLOT(ICoreWebView2NavigationStartingEventArgs, get_IsRedirected),
                   SLOT(ICoreWebView2NavigationStartingEventArgs, get_RequestHeaders),
                   SLOT(ICoreWebView2NavigationStartingEventArgs, get_Cancel),
                   SLOT(ICoreWebView2NavigationStartingEventArgs, put_Cancel),
               }),
      Declared("ICoreWebView2NewWindowRequestedEventHandler",
               Iid<ICoreWebView2NewWindowRequestedEventHandler>::value,
               {
                   SLOT(ICoreWebView2NewWindowRequestedEventHandler, Invoke),
               }),
      Declared("ICoreWebView2NewWindowRequestedEventArgs",
               Iid<ICoreWebView2NewWindowRequestedEventArgs>::value,
               {
                   SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_Uri),
                   SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_NewWindow),
                   SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_NewWindow),
                   SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_Handled),
               }),
      Declared("ICoreWebView2ProcessFailedEventHandler",
               Iid<ICoreWebView2ProcessFailedEventHandler>::value,
               {
                   SLOT(ICoreWebView2ProcessFailedEventHandler, Invoke),
               }),
  };
}

// Starts from the declared side, so a published interface that the header leaves out is no
// failure, while a declared one that is not in the table is. For each interface it checks the
// names, then the measured slots, then the id.
TEST(WebView2Abi, EveryDeclaredMethodSitsInItsPublishedSlot) {
  // Holds pointers into the static table, not copies, which is possible because Table returns a
  // reference to an object that outlives the test.
  std::map<std::string, const Published*> by_name;
  // Binding by reference is essential here: with a copy as the loop variable, the stored address
  // would dangle after each step. If the table held a name twice, the later entry would win.
  for (const Published& p : Table()) by_name[p.name] = &p;
  // The vector is a temporary, but the range-based loop keeps it alive until the loop ends, so d
  // stays valid throughout the body.
  for (const DeclaredInterface& d : DeclaredInterfaces()) {
    // Adds the interface name to each failure reported in this iteration. Without it a mismatch in
    // Invoke could not be placed, as every handler interface has a method of that name.
    SCOPED_TRACE(d.name);
    auto it = by_name.find(d.name);
    // A fatal check, because the iterator is dereferenced on the next line. It ends the whole
    // test, so the interfaces after this one are not looked at in that run.
    ASSERT_NE(it, by_name.end()) << "not in the published table";
    const Published& p = *it->second;
    // The header may declare fewer methods than are published, as with ICoreWebView2, which has 43
    // of 58, but never more. This is fatal as well, since the loop below indexes p.methods up to
    // the size of d.slots.
    ASSERT_LE(d.slots.size(), p.methods.size());
    // Slots 3.. in the published order, none left out before the last.
    for (size_t i = 0; i < d.slots.size(); ++i) {
      // Compares the hand-written SLOT order with the table. If a line were left out in the
      // middle, each later name would be off by one and fail here, which is how a gap before the
      // last method is found.
      EXPECT_EQ(d.slots[i].first, p.methods[i]) << "slot " << i + 3;
      // Compares the header itself with the table, since the slot comes from the compiled member
      // pointer. If get_Bounds and put_Bounds changed places in the header, the names above would
      // still agree, but get_Bounds would measure 6 where i = 2 expects 5. The cast keeps both
      // sides signed, so a -1 from SlotOf compares as -1.
      EXPECT_EQ(d.slots[i].second, static_cast<long>(i + 3)) << d.slots[i].first;
    }
    // Turns the GUID that the compiler parsed back into text. This checks the value a
    // QueryInterface would compare, not just the spelling given to the macro.
    EXPECT_EQ(GuidText(d.iid), p.iid);
  }
}

TEST(WebView2Abi, IUnknownTakesTheFirstThreeSlots) {
  // Windows' IUnknown adds a typed QueryInterface template beside the method.
  using QueryInterfaceFn = HRESULT (QUILLFEN_WV2_CALL IUnknown::*)(const GUID&, void**);
  // With a template of the same name in the class, the bare address would be ambiguous for SlotOf,
  // whose parameter type is itself deduced. The cast names the exact signature and so picks the
  // virtual method; where there is no template it changes nothing.
  EXPECT_EQ(SlotOf(static_cast<QueryInterfaceFn>(&IUnknown::QueryInterface)), 0);
  // Neither AddRef nor Release is overloaded, so their addresses need no cast.
  EXPECT_EQ(SlotOf(&IUnknown::AddRef), 1);
  EXPECT_EQ(SlotOf(&IUnknown::Release), 2);
}

// Runs over the whole published table, including the interfaces that the header does not declare,
// to give ParseGuid more ids than the build itself does.
TEST(WebView2Abi, InterfaceIdsParseAsTheSystemParsesThem) {
  for (const Published& p : Table()) {
    // Here the id is not a constant, so parsing happens at run time, and a character that is not a
    // hex digit throws instead of stopping the build. GoogleTest reports such an exception as a
    // failure of this test.
    GUID g = ParseGuid(p.iid);
    // The round trip finds a dropped or misread digit, but an error made alike in ParseGuid and
    // GuidText would cancel out. The comparison with the system's parser on Windows covers that
    // case.
    EXPECT_EQ(GuidText(g), p.iid);
#ifdef _WIN32
    // IIDFromString takes a wide string and requires the braces that ParseGuid must not be given.
    std::wstring braced = L"{";
    // Widening one character at a time is enough because the ids hold only ASCII digits, letters
    // and hyphens.
    for (const char* c = p.iid; *c; ++c) braced += static_cast<wchar_t>(*c);
    braced += L"}";
    GUID system{};
    // Fatal, so that system is compared only after it has been filled; otherwise a rejected string
    // would give a second, misleading failure below.
    ASSERT_EQ(IIDFromString(braced.c_str(), &system), S_OK) << p.iid;
    // Compares all 16 bytes, so a wrong byte order in Data1 to Data3 or a shifted Data4 shows even
    // if the text form looked right.
    EXPECT_TRUE(IsEqualGUID(system, g)) << p.iid;
#endif
  }
  // Lower-case digits parse too.
  EXPECT_EQ(GuidText(ParseGuid("76eceacb-0462-4d94-ac83-423a6793775e")),
            "76ECEACB-0462-4D94-AC83-423A6793775E");
}

}  // namespace
}  // namespace webview::wv2
