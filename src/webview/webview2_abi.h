// The WebView2 interfaces the Windows web view host calls or implements, in
// the runtime's vtable order, declared here so that the host needs neither
// the runtime maker's SDK header nor its loader library. Only the interfaces
// the host uses are declared, each up to the last method it uses; every slot
// before that one must be present in order, since a missing or misplaced
// method calls the wrong function at run time and no compiler notices.
// webview2_abi_test.cc compares these declarations with the published table
// of slots and interface ids.
//
// On Windows the types are the system's; elsewhere minimal stand-ins of the
// same shape let the order test build and run on Linux too.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <oaidl.h>
#include <objbase.h>
#include <objidl.h>
#include <windows.h>
#endif

namespace webview::wv2 {

#ifdef _WIN32
using ::BOOL;
using ::GUID;
using ::HRESULT;
using ::HWND;
using ::IStream;
using ::IUnknown;
using ::LPCWSTR;
using ::LPWSTR;
using ::RECT;
using ::UINT32;
using ::UINT64;
using ::VARIANT;
// STDMETHODCALLTYPE is __stdcall, which matters on 32-bit x86, where the called method pops its
// own arguments; a declaration without this macro would leave the stack unbalanced after the call.
// Put it on every new method here, even though a 64-bit build has a single convention and would
// not show the omission.
#define QUILLFEN_WV2_CALL STDMETHODCALLTYPE
#else
using BOOL = int;
using HRESULT = int32_t;
using HWND = void*;
using LPCWSTR = const wchar_t*;
using LPWSTR = wchar_t*;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
// The fields take 4 + 2 + 2 + 8 = 16 bytes with no padding, as in the system type, so ParseGuid
// can fill either one by the same field names.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
// Passed by value to put_Bounds and SetBoundsAndZoomFactor, so those signatures need the complete
// type, unlike the interfaces that are passed by pointer.
struct RECT {
  long left, top, right, bottom;
};
// An incomplete type is enough here, because CapturePreview only takes a pointer to it.
struct IStream;
struct VARIANT;
// The three methods fill slots 0 to 2, which is why the numbering of each derived interface starts
// at 3. Do not add a virtual destructor, even if a compiler warns that one is absent: it would
// take vtable entries of its own and move every derived method away from its slot.
struct IUnknown {
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
};
#define QUILLFEN_WV2_CALL
#endif

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" at compile time.
constexpr uint32_t HexAt(const char* s, size_t at, size_t digits) {
  // At most eight digits fit in the 32-bit accumulator. The longest field ParseGuid asks for,
  // Data1, uses exactly eight, so the shifts by 16 below never push out a digit that counts.
  uint32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = s[at + i];
    // A throw may stand as an operand of the conditional. In a constant expression, reaching it
    // makes the program ill-formed, so a mistyped id in this header stops the build; in a run-time
    // call it throws a const char*. A hyphen or the terminating null lands there as well, which
    // catches groups of the wrong length.
    uint32_t d = c >= '0' && c <= '9'   ? uint32_t(c - '0')
                 : c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10)
                 : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
                                        : throw "not a hex digit";
    // Digits come most significant first. For "0462" v goes 0, 4, 4 * 16 + 6 = 70, then 70 * 16 +
    // 2 = 1122, which is 0x0462.
    v = v * 16 + d;
  }
  // With digits equal to zero the loop does not run and the result is 0.
  return v;
}
// Reads the 36 characters at fixed offsets. The hyphens at 8, 13, 18 and 23 are stepped over
// without being compared, and the first three groups become numbers while the last two become
// single bytes in text order. The string must not have braces, since one in front would shift
// every offset by one.
constexpr GUID ParseGuid(const char* s) {
  // The braces zero all fields first; before C++20 a constexpr function may not hold an
  // uninitialized variable. Every field is then overwritten below.
  GUID g{};
  g.Data1 = HexAt(s, 0, 8);
  g.Data2 = static_cast<uint16_t>(HexAt(s, 9, 4));
  g.Data3 = static_cast<uint16_t>(HexAt(s, 14, 4));
  // The fourth group lies before the hyphen at 23, so its two bytes are read apart from the loop
  // below. In "...-AC83-423A6793775E" they are 0xAC and 0x83.
  g.Data4[0] = static_cast<uint8_t>(HexAt(s, 19, 2));
  g.Data4[1] = static_cast<uint8_t>(HexAt(s, 21, 2));
  // The last group starts at 24 and each byte takes two characters, so i from 0 to 5 reads offsets
  // 24, 26, 28, 30, 32 and 34. For "423A6793775E" Data4[2] becomes 0x42 and Data4[7] becomes 0x5E.
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(HexAt(s, 24 + 2 * i, 2));
  return g;
}

// The interface id of an interface declared here: Iid<T>::text, and
// Iid<T>::value as a GUID.
template <class T>
struct Iid;
// The general template has no definition, so asking for the id of an interface without a line like
// this fails to compile instead of giving a wrong id. Since value is constexpr, ParseGuid runs in
// the compiler and a bad digit is reported there. Use the macro at namespace scope, after the
// interface is at least declared; the caller supplies the closing semicolon.
#define QUILLFEN_WV2_IID(name, text_)               \
  template <>                                       \
  struct Iid<name> {                                \
    static constexpr const char* text = text_;      \
    static constexpr GUID value = ParseGuid(text_); \
  }

// An add_ method writes the token through its pointer, and the matching remove_ method takes it
// back by value. It must stay 64 bits wide, or the runtime would write past it. Keep the token for
// as long as the handler may need to be removed.
struct EventRegistrationToken {
  int64_t value;
};

// No enumerator is named because the type only fills a parameter of CapturePreview. The fixed int
// underlying type gives it the width of the runtime's enum.
enum COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT : int {};
// The argument of MoveFocus; only the reason named here has an enumerator, and the int underlying
// type fixes the size of what is passed.
enum COREWEBVIEW2_MOVE_FOCUS_REASON : int { COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0 };

// Interfaces that appear only as parameter types of slots before the last
// one the host uses.
struct ICoreWebView2AcceleratorKeyPressedEventHandler;
struct ICoreWebView2CallDevToolsProtocolMethodCompletedHandler;
struct ICoreWebView2CapturePreviewCompletedHandler;
struct ICoreWebView2ContentLoadingEventHandler;
struct ICoreWebView2DevToolsProtocolEventReceiver;
struct ICoreWebView2ExecuteScriptCompletedHandler;
struct ICoreWebView2FocusChangedEventHandler;
struct ICoreWebView2HistoryChangedEventHandler;
struct ICoreWebView2HttpRequestHeaders;
// Only a pointer to it reaches ICoreWebView2ProcessFailedEventHandler::Invoke, so the type can
// stay incomplete. Reading the kind of failure would need its methods and its id declared here
// first.
struct ICoreWebView2ProcessFailedEventArgs;  // the host reloads whatever failed
struct ICoreWebView2MoveFocusRequestedEventHandler;
struct ICoreWebView2NavigationCompletedEventHandler;
struct ICoreWebView2PermissionRequestedEventHandler;
struct ICoreWebView2ScriptDialogOpeningEventHandler;
struct ICoreWebView2SourceChangedEventHandler;
struct ICoreWebView2ZoomFactorChangedEventHandler;
// Declared below, used before.
struct ICoreWebView2;
// The interfaces refer to one another in circles, for instance a controller returns a web view
// whose handlers receive that web view again, so the names have to exist before the first
// definition.
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler;
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
struct ICoreWebView2NavigationStartingEventHandler;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NewWindowRequestedEventHandler;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2ProcessFailedEventHandler;
struct ICoreWebView2WebMessageReceivedEventHandler;
struct ICoreWebView2WebMessageReceivedEventArgs;

// ICoreWebView2
struct ICoreWebView2 : IUnknown {
  // The result is an interface pointer handed out through an out parameter, so by the COM rule it
  // arrives with a reference that the caller must release.
  virtual HRESULT QUILLFEN_WV2_CALL get_Settings(ICoreWebView2Settings**) = 0;  // 3
  // The runtime allocates the string and the caller frees it with CoTaskMemFree. The same holds
  // for the other LPWSTR* getters that the host calls on runtime objects.
  virtual HRESULT QUILLFEN_WV2_CALL get_Source(LPWSTR*) = 0;                    // 4
  virtual HRESULT QUILLFEN_WV2_CALL Navigate(LPCWSTR) = 0;                      // 5
  virtual HRESULT QUILLFEN_WV2_CALL NavigateToString(LPCWSTR) = 0;              // 6
  virtual HRESULT QUILLFEN_WV2_CALL add_NavigationStarting(
      ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) = 0;           // 7
  virtual HRESULT QUILLFEN_WV2_CALL remove_NavigationStarting(EventRegistrationToken) = 0;  // 8
  // The handler type is incomplete, so this pair is here only to hold slots 9 and 10. Dropping it
  // would move every later method down by two: a call to Reload would go through slot 29, where
  // the runtime has ExecuteScript.
  virtual HRESULT QUILLFEN_WV2_CALL add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*,
                                                       EventRegistrationToken*) = 0;    // 9
  virtual HRESULT QUILLFEN_WV2_CALL remove_ContentLoading(EventRegistrationToken) = 0;  // 10
  virtual HRESULT QUILLFEN_WV2_CALL add_SourceChanged(ICoreWebView2SourceChangedEventHandler*,
                                                      EventRegistrationToken*) = 0;    // 11
  virtual HRESULT QUILLFEN_WV2_CALL remove_SourceChanged(EventRegistrationToken) = 0;  // 12
  virtual HRESULT QUILLFEN_WV2_CALL add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*,
                                                       EventRegistrationToken*) = 0;    // 13
  virtual HRESULT QUILLFEN_WV2_CALL remove_HistoryChanged(EventRegistrationToken) = 0;  // 14
  virtual HRESULT QUILLFEN_WV2_CALL add_NavigationCompleted(
      ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*) = 0;           // 15
  virtual HRESULT QUILLFEN_WV2_CALL remove_NavigationCompleted(EventRegistrationToken) = 0;  // 16
  // Takes the same handler interface as add_NavigationStarting, so one implementation can serve
  // both the top document and its frames. Each registration still yields its own token.
  virtual HRESULT QUILLFEN_WV2_CALL add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) = 0;  // 17
  virtual HRESULT QUILLFEN_WV2_CALL
      remove_FrameNavigationStarting(EventRegistrationToken) = 0;  // 18
  virtual HRESULT QUILLFEN_WV2_CALL add_FrameNavigationCompleted(
      ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*) = 0;  // 19
  virtual HRESULT QUILLFEN_WV2_CALL
      remove_FrameNavigationCompleted(EventRegistrationToken) = 0;  // 20
  virtual HRESULT QUILLFEN_WV2_CALL add_ScriptDialogOpening(
      ICoreWebView2ScriptDialogOpeningEventHandler*, EventRegistrationToken*) = 0;           // 21
  virtual HRESULT QUILLFEN_WV2_CALL remove_ScriptDialogOpening(EventRegistrationToken) = 0;  // 22
  virtual HRESULT QUILLFEN_WV2_CALL add_PermissionRequested(
      ICoreWebView2PermissionRequestedEventHandler*, EventRegistrationToken*) = 0;           // 23
  virtual HRESULT QUILLFEN_WV2_CALL remove_PermissionRequested(EventRegistrationToken) = 0;  // 24
  virtual HRESULT QUILLFEN_WV2_CALL add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler*,
                                                      EventRegistrationToken*) = 0;    // 25
  virtual HRESULT QUILLFEN_WV2_CALL remove_ProcessFailed(EventRegistrationToken) = 0;  // 26
  // The completion handler receives an id string for the script, and that id is what
  // RemoveScriptToExecuteOnDocumentCreated takes, not the script text.
  virtual HRESULT QUILLFEN_WV2_CALL AddScriptToExecuteOnDocumentCreated(
      LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) = 0;    // 27
  virtual HRESULT QUILLFEN_WV2_CALL RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) = 0;  // 28
  virtual HRESULT QUILLFEN_WV2_CALL
  ExecuteScript(LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*) = 0;  // 29
  // The one method that uses IStream and the image format enum, both declared just for this
  // signature.
  virtual HRESULT QUILLFEN_WV2_CALL
  CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                 ICoreWebView2CapturePreviewCompletedHandler*) = 0;       // 30
  virtual HRESULT QUILLFEN_WV2_CALL Reload() = 0;                         // 31
  // The argument must already be JSON text, whereas PostWebMessageAsString below passes its
  // argument on as a plain string. Both take LPCWSTR, so the compiler cannot tell when the two are
  // confused.
  virtual HRESULT QUILLFEN_WV2_CALL PostWebMessageAsJson(LPCWSTR) = 0;    // 32
  virtual HRESULT QUILLFEN_WV2_CALL PostWebMessageAsString(LPCWSTR) = 0;  // 33
  virtual HRESULT QUILLFEN_WV2_CALL add_WebMessageReceived(
      ICoreWebView2WebMessageReceivedEventHandler*, EventRegistrationToken*) = 0;           // 34
  virtual HRESULT QUILLFEN_WV2_CALL remove_WebMessageReceived(EventRegistrationToken) = 0;  // 35
  virtual HRESULT QUILLFEN_WV2_CALL CallDevToolsProtocolMethod(
      LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) = 0;  // 36
  virtual HRESULT QUILLFEN_WV2_CALL get_BrowserProcessId(UINT32*) = 0;                  // 37
  virtual HRESULT QUILLFEN_WV2_CALL get_CanGoBack(BOOL*) = 0;                           // 38
  virtual HRESULT QUILLFEN_WV2_CALL get_CanGoForward(BOOL*) = 0;                        // 39
  virtual HRESULT QUILLFEN_WV2_CALL GoBack() = 0;                                       // 40
  virtual HRESULT QUILLFEN_WV2_CALL GoForward() = 0;                                    // 41
  virtual HRESULT QUILLFEN_WV2_CALL GetDevToolsProtocolEventReceiver(
      LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) = 0;  // 42
  virtual HRESULT QUILLFEN_WV2_CALL Stop() = 0;                    // 43
  virtual HRESULT QUILLFEN_WV2_CALL add_NewWindowRequested(
      ICoreWebView2NewWindowRequestedEventHandler*, EventRegistrationToken*) = 0;           // 44
  // The published interface goes on to slot 60. Stopping at 45 works for an object that the
  // runtime implements, since a call only uses its own slot's offset. It would not work for an
  // interface the host implements, because the runtime could then call past the end of the host's
  // vtable.
  virtual HRESULT QUILLFEN_WV2_CALL remove_NewWindowRequested(EventRegistrationToken) = 0;  // 45
};
QUILLFEN_WV2_IID(ICoreWebView2, "76ECEACB-0462-4D94-AC83-423A6793775E");

// ICoreWebView2Controller
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT QUILLFEN_WV2_CALL get_IsVisible(BOOL*) = 0;     // 3
  // BOOL is a four-byte int, not the one-byte C++ bool, here and in the other interfaces. The
  // pointer forms matter most: a getter writes four bytes.
  virtual HRESULT QUILLFEN_WV2_CALL put_IsVisible(BOOL) = 0;      // 4
  virtual HRESULT QUILLFEN_WV2_CALL get_Bounds(RECT*) = 0;        // 5
  virtual HRESULT QUILLFEN_WV2_CALL put_Bounds(RECT) = 0;         // 6
  virtual HRESULT QUILLFEN_WV2_CALL get_ZoomFactor(double*) = 0;  // 7
  virtual HRESULT QUILLFEN_WV2_CALL put_ZoomFactor(double) = 0;   // 8
  virtual HRESULT QUILLFEN_WV2_CALL add_ZoomFactorChanged(
      ICoreWebView2ZoomFactorChangedEventHandler*, EventRegistrationToken*) = 0;           // 9
  virtual HRESULT QUILLFEN_WV2_CALL remove_ZoomFactorChanged(EventRegistrationToken) = 0;  // 10
  virtual HRESULT QUILLFEN_WV2_CALL SetBoundsAndZoomFactor(RECT, double) = 0;              // 11
  virtual HRESULT QUILLFEN_WV2_CALL MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) = 0;         // 12
  virtual HRESULT QUILLFEN_WV2_CALL add_MoveFocusRequested(
      ICoreWebView2MoveFocusRequestedEventHandler*, EventRegistrationToken*) = 0;           // 13
  virtual HRESULT QUILLFEN_WV2_CALL remove_MoveFocusRequested(EventRegistrationToken) = 0;  // 14
  // Gaining and losing focus share one handler interface, so a handler registered for both cannot
  // tell them apart by type.
  virtual HRESULT QUILLFEN_WV2_CALL add_GotFocus(ICoreWebView2FocusChangedEventHandler*,
                                                 EventRegistrationToken*) = 0;    // 15
  virtual HRESULT QUILLFEN_WV2_CALL remove_GotFocus(EventRegistrationToken) = 0;  // 16
  virtual HRESULT QUILLFEN_WV2_CALL add_LostFocus(ICoreWebView2FocusChangedEventHandler*,
                                                  EventRegistrationToken*) = 0;    // 17
  virtual HRESULT QUILLFEN_WV2_CALL remove_LostFocus(EventRegistrationToken) = 0;  // 18
  virtual HRESULT QUILLFEN_WV2_CALL add_AcceleratorKeyPressed(
      ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*) = 0;           // 19
  virtual HRESULT QUILLFEN_WV2_CALL remove_AcceleratorKeyPressed(EventRegistrationToken) = 0;  // 20
  virtual HRESULT QUILLFEN_WV2_CALL get_ParentWindow(HWND*) = 0;                               // 21
  virtual HRESULT QUILLFEN_WV2_CALL put_ParentWindow(HWND) = 0;                                // 22
  virtual HRESULT QUILLFEN_WV2_CALL NotifyParentWindowPositionChanged() = 0;                   // 23
  virtual HRESULT QUILLFEN_WV2_CALL Close() = 0;                                               // 24
  // The way from a controller to the web view it hosts; the pointer comes with a reference for the
  // caller to release. It is the last published slot too, so this interface is declared whole.
  virtual HRESULT QUILLFEN_WV2_CALL get_CoreWebView2(ICoreWebView2**) = 0;                     // 25
};
QUILLFEN_WV2_IID(ICoreWebView2Controller, "4D00C0D1-9434-4EB6-8078-8697A560334F");

// ICoreWebView2Environment
struct ICoreWebView2Environment : IUnknown {
  // The controller does not come back from this call but later, through the handler's Invoke, so a
  // successful return only means that creation has started.
  virtual HRESULT QUILLFEN_WV2_CALL CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) = 0;  // 3
};
QUILLFEN_WV2_IID(ICoreWebView2Environment, "B96D755E-0319-4E92-A296-23436F46A1FC");

// ICoreWebView2Settings
struct ICoreWebView2Settings : IUnknown {
  // Getter and setter alternate, so pair k, counted from 0, sits in slots 3 + 2k and 4 + 2k; the
  // developer tools pair is k = 4, slots 11 and 12. A misplaced setter is easy to miss, since all
  // of them have the same signature.
  virtual HRESULT QUILLFEN_WV2_CALL get_IsScriptEnabled(BOOL*) = 0;                 // 3
  virtual HRESULT QUILLFEN_WV2_CALL put_IsScriptEnabled(BOOL) = 0;                  // 4
  virtual HRESULT QUILLFEN_WV2_CALL get_IsWebMessageEnabled(BOOL*) = 0;             // 5
  virtual HRESULT QUILLFEN_WV2_CALL put_IsWebMessageEnabled(BOOL) = 0;              // 6
  virtual HRESULT QUILLFEN_WV2_CALL get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;  // 7
  virtual HRESULT QUILLFEN_WV2_CALL put_AreDefaultScriptDialogsEnabled(BOOL) = 0;   // 8
  virtual HRESULT QUILLFEN_WV2_CALL get_IsStatusBarEnabled(BOOL*) = 0;              // 9
  virtual HRESULT QUILLFEN_WV2_CALL put_IsStatusBarEnabled(BOOL) = 0;               // 10
  virtual HRESULT QUILLFEN_WV2_CALL get_AreDevToolsEnabled(BOOL*) = 0;              // 11
  virtual HRESULT QUILLFEN_WV2_CALL put_AreDevToolsEnabled(BOOL) = 0;               // 12
  virtual HRESULT QUILLFEN_WV2_CALL get_AreDefaultContextMenusEnabled(BOOL*) = 0;   // 13
  virtual HRESULT QUILLFEN_WV2_CALL put_AreDefaultContextMenusEnabled(BOOL) = 0;    // 14
  virtual HRESULT QUILLFEN_WV2_CALL get_AreHostObjectsAllowed(BOOL*) = 0;           // 15
  virtual HRESULT QUILLFEN_WV2_CALL put_AreHostObjectsAllowed(BOOL) = 0;            // 16
  virtual HRESULT QUILLFEN_WV2_CALL get_IsZoomControlEnabled(BOOL*) = 0;            // 17
  virtual HRESULT QUILLFEN_WV2_CALL put_IsZoomControlEnabled(BOOL) = 0;             // 18
  virtual HRESULT QUILLFEN_WV2_CALL get_IsBuiltInErrorPageEnabled(BOOL*) = 0;       // 19
  virtual HRESULT QUILLFEN_WV2_CALL put_IsBuiltInErrorPageEnabled(BOOL) = 0;        // 20
};
QUILLFEN_WV2_IID(ICoreWebView2Settings, "E562E4F0-D7FA-43AC-8D71-C05150499F00");

// ICoreWebView2EnvironmentOptions
struct ICoreWebView2EnvironmentOptions : IUnknown {
  // All eight published methods are declared, so a class that implements this interface fills the
  // whole vtable. Such a class must allocate the strings its getters return with CoTaskMemAlloc,
  // because the caller frees them with CoTaskMemFree.
  virtual HRESULT QUILLFEN_WV2_CALL get_AdditionalBrowserArguments(LPWSTR*) = 0;            // 3
  virtual HRESULT QUILLFEN_WV2_CALL put_AdditionalBrowserArguments(LPCWSTR) = 0;            // 4
  virtual HRESULT QUILLFEN_WV2_CALL get_Language(LPWSTR*) = 0;                              // 5
  virtual HRESULT QUILLFEN_WV2_CALL put_Language(LPCWSTR) = 0;                              // 6
  virtual HRESULT QUILLFEN_WV2_CALL get_TargetCompatibleBrowserVersion(LPWSTR*) = 0;        // 7
  virtual HRESULT QUILLFEN_WV2_CALL put_TargetCompatibleBrowserVersion(LPCWSTR) = 0;        // 8
  virtual HRESULT QUILLFEN_WV2_CALL get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL*) = 0;  // 9
  virtual HRESULT QUILLFEN_WV2_CALL put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) = 0;   // 10
};
QUILLFEN_WV2_IID(ICoreWebView2EnvironmentOptions, "2FDE08A8-1E9A-4766-8C05-95A9CEB9D1C5");

// ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // Check the HRESULT before using the pointer. The pointer is lent for the length of the call, so
  // an implementation that keeps the environment must AddRef it.
  virtual HRESULT QUILLFEN_WV2_CALL Invoke(HRESULT, ICoreWebView2Environment*) = 0;  // 3
};
QUILLFEN_WV2_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                 "4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D");

// ICoreWebView2CreateCoreWebView2ControllerCompletedHandler
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // The same contract as for the environment: result code first, then a borrowed controller that
  // has to be AddRef'd to outlive the call.
  virtual HRESULT QUILLFEN_WV2_CALL Invoke(HRESULT, ICoreWebView2Controller*) = 0;  // 3
};
QUILLFEN_WV2_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                 "6C4819F3-C9B7-4260-8127-C9F5BDE7F68C");

// ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // The string is the script's id and belongs to the caller, so copy it if it is needed after
  // Invoke returns.
  virtual HRESULT QUILLFEN_WV2_CALL Invoke(HRESULT, LPCWSTR) = 0;  // 3
};
QUILLFEN_WV2_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                 "B99369F3-9B11-47B5-BC6F-8E7895FCEA17");

// ICoreWebView2WebMessageReceivedEventHandler
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT QUILLFEN_WV2_CALL Invoke(ICoreWebView2*,
                                           ICoreWebView2WebMessageReceivedEventArgs*) = 0;  // 3
};
QUILLFEN_WV2_IID(ICoreWebView2WebMessageReceivedEventHandler,
                 "57213F19-00E6-49FA-8E07-898EA01ECBD2");

// ICoreWebView2WebMessageReceivedEventArgs
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT QUILLFEN_WV2_CALL get_Source(LPWSTR*) = 0;                // 3
  virtual HRESULT QUILLFEN_WV2_CALL get_WebMessageAsJson(LPWSTR*) = 0;      // 4
  // Fails when the page posted something other than a string, so the HRESULT has to be checked
  // before the text is used; get_WebMessageAsJson covers the other kinds of value.
  virtual HRESULT QUILLFEN_WV2_CALL TryGetWebMessageAsString(LPWSTR*) = 0;  // 5
};
QUILLFEN_WV2_IID(ICoreWebView2WebMessageReceivedEventArgs, "0F99A40C-E962-4207-9E92-E3D542EFF849");

// ICoreWebView2NavigationStartingEventHandler
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT QUILLFEN_WV2_CALL Invoke(ICoreWebView2*,
                                           ICoreWebView2NavigationStartingEventArgs*) = 0;  // 3
};
QUILLFEN_WV2_IID(ICoreWebView2NavigationStartingEventHandler,
                 "9ADBE429-F36D-432B-9DDC-F8881FBD76E3");

// ICoreWebView2NavigationStartingEventArgs
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT QUILLFEN_WV2_CALL get_Uri(LPWSTR*) = 0;                                       // 3
  virtual HRESULT QUILLFEN_WV2_CALL get_IsUserInitiated(BOOL*) = 0;                             // 4
  virtual HRESULT QUILLFEN_WV2_CALL get_IsRedirected(BOOL*) = 0;                                // 5
  virtual HRESULT QUILLFEN_WV2_CALL get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) = 0;  // 6
  virtual HRESULT QUILLFEN_WV2_CALL get_Cancel(BOOL*) = 0;                                      // 7
  // Slot 8 is the last one declared. The published table has one more method, get_NavigationId in
  // slot 9, which would go directly below.
  virtual HRESULT QUILLFEN_WV2_CALL put_Cancel(BOOL) = 0;                                       // 8
};
QUILLFEN_WV2_IID(ICoreWebView2NavigationStartingEventArgs, "5B495469-E119-438A-9B18-7604F25F2E49");

// ICoreWebView2NewWindowRequestedEventHandler
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT QUILLFEN_WV2_CALL Invoke(ICoreWebView2*,
                                           ICoreWebView2NewWindowRequestedEventArgs*) = 0;  // 3
};
QUILLFEN_WV2_IID(ICoreWebView2NewWindowRequestedEventHandler,
                 "D4C185FE-C81C-4989-97AF-2D3FA7AB5651");

// ICoreWebView2NewWindowRequestedEventArgs
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT QUILLFEN_WV2_CALL get_Uri(LPWSTR*) = 0;                // 3
  virtual HRESULT QUILLFEN_WV2_CALL put_NewWindow(ICoreWebView2*) = 0;   // 4
  virtual HRESULT QUILLFEN_WV2_CALL get_NewWindow(ICoreWebView2**) = 0;  // 5
  // Four more methods follow in the published table. The gap is harmless because the runtime makes
  // this object and the host only calls it.
  virtual HRESULT QUILLFEN_WV2_CALL put_Handled(BOOL) = 0;               // 6
};
QUILLFEN_WV2_IID(ICoreWebView2NewWindowRequestedEventArgs, "34ACB11C-FC37-4418-9132-F9C21D1EAFB9");

// ICoreWebView2ProcessFailedEventHandler
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  virtual HRESULT QUILLFEN_WV2_CALL Invoke(ICoreWebView2*,
                                           ICoreWebView2ProcessFailedEventArgs*) = 0;  // 3
};
QUILLFEN_WV2_IID(ICoreWebView2ProcessFailedEventHandler, "79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1");

// The runtime client library's export that makes an environment.
using CreateEnvironmentFn = HRESULT(QUILLFEN_WV2_CALL*)(
    BOOL check_running_instance, int runtime_type, LPCWSTR user_data_folder,
    IUnknown* environment_options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// A narrow string, as GetProcAddress expects. The address found under this name has to be cast to
// CreateEnvironmentFn, and the compiler cannot check that cast, so change the name and that
// signature together. The slot tests cover neither.
constexpr char kCreateEnvironmentExport[] = "CreateWebViewEnvironmentWithOptionsInternal";

}  // namespace webview::wv2
