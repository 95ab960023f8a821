/*
 * Turns result codes into text for error messages. A constant table pairs codes with fixed English
 * messages; system_message searches it, and system_error_text joins the message it finds with the
 * code in hexadecimal. A code missing from the table is no failure: the empty message passes from
 * the first function to the second, which then shows the code alone. Nothing is asked of the
 * operating system, so the texts are the same on every machine, and a new code needs a table entry
 * to get a message.
 */
#include "platform/system_error.hpp"

#include <fmt/format.h>

#include <string_view>

namespace orvex::platform {
namespace {

// The text is a view that owns nothing; it stays valid because the table's entries are string
// literals, which live as long as the program.
struct Message {
  HResult code;
  std::string_view text;
};

// The messages Windows gives for these codes (FormatMessage, system table, English), with
// the line breaks inside the two multi-line DXGI messages written as spaces.
constexpr Message kMessages[] = {
    {S_OK, "The operation completed successfully."},
    {S_FALSE, "Incorrect function."},
    {E_NOTIMPL, "Not implemented"},
    {E_NOINTERFACE, "No such interface supported"},
    {E_POINTER, "Invalid pointer"},
    {E_ABORT, "Operation aborted"},
    {E_FAIL, "Unspecified error"},
    {E_UNEXPECTED, "Catastrophic failure"},
    {E_ACCESSDENIED, "Access is denied."},
    {E_HANDLE, "The handle is invalid."},
    {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {RPC_E_CHANGED_MODE, "Cannot change thread mode after it is set."},
    {REGDB_E_CLASSNOTREG, "Class not registered"},
    {CO_E_NOTINITIALIZED, "CoInitialize has not been called."},
    {HRESULT_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {HRESULT_MOD_NOT_FOUND, "The specified module could not be found."},
    {HRESULT_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {HRESULT_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {HRESULT_NOT_FOUND, "Element not found."},
    {HRESULT_INVALID_WINDOW_HANDLE, "Invalid window handle."},
    {HRESULT_INVALID_THREAD_ID, "Invalid thread identifier."},
    {DXGI_ERROR_INVALID_CALL,
     "The application made a call that is invalid. Either the parameters of the call or the state of "
     "some object was incorrect. Enable the D3D debug layer in order to see details via debug "
     "messages."},
    {DXGI_ERROR_NOT_FOUND,
     "The object was not found. If calling IDXGIFactory::EnumAdaptes, there is no adapter with the "
     "specified ordinal."},
    {DXGI_ERROR_MORE_DATA, "The caller did not supply a sufficiently large buffer."},
    {DXGI_ERROR_UNSUPPORTED,
     "The specified device interface or feature level is not supported on this system."},
    {DXGI_ERROR_DEVICE_REMOVED,
     "The GPU device instance has been suspended. Use GetDeviceRemovedReason to determine the "
     "appropriate action."},
    {DXGI_ERROR_DEVICE_HUNG,
     "The GPU will not respond to more commands, most likely because of an invalid command passed by "
     "the calling application."},
    {DXGI_ERROR_DEVICE_RESET,
     "The GPU will not respond to more commands, most likely because some other application submitted "
     "invalid commands. The calling application should re-create the device and continue."},
    {DXGI_ERROR_WAS_STILL_DRAWING,
     "The GPU was busy at the moment when the call was made, and the call was neither executed nor "
     "scheduled."},
    {DXGI_ERROR_DRIVER_INTERNAL_ERROR,
     "An internal issue prevented the driver from carrying out the specified operation. The driver's "
     "state is probably suspect, and the application should not continue."},
    {DXGI_ERROR_ACCESS_LOST,
     "The desktop duplication interface is invalid. The desktop duplication interface typically "
     "becomes invalid when a different type of image is displayed on the desktop."},
};

}  // namespace

std::string system_message(HResult hr) {
  for (const auto& m : kMessages) {
    // Only the exact code matches, success codes included: S_OK has a message like any other
    // entry. The text is copied, so the caller owns the result.
    if (m.code == hr) return std::string(m.text);
  }
  return {};
}

std::string system_error_text(HResult hr) {
  std::string message = system_message(hr);
  // HResult is signed, so without the cast a failure would print as a negative number:
  // E_ACCESSDENIED would come out as 0x-7FF8FFFB and not 0x80070005. The padding keeps eight
  // digits for small codes, as in 0x00000001 for S_FALSE.
  auto code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr));
  // Taken for AUDCLNT_E_DEVICE_INVALIDATED, for example, which gives just "0x88890004".
  if (message.empty()) return code;
  // E_ACCESSDENIED becomes "Access is denied. (0x80070005)".
  return fmt::format("{} ({})", message, code);
}

}  // namespace orvex::platform
