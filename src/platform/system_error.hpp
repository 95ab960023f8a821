#pragma once
// Result codes of the Windows and Direct3D calls the product makes (HRESULT values) and
// the system's texts for them.
#include <cstdint>
#include <string>

namespace orvex::platform {

using HResult = std::int32_t;

constexpr HResult hresult(std::uint32_t bits) { return static_cast<HResult>(bits); }
constexpr bool succeeded(HResult hr) { return hr >= 0; }
constexpr bool failed(HResult hr) { return hr < 0; }
// A Win32 error code as an HRESULT (facility 7).
constexpr HResult hresult_from_win32(std::uint32_t code) {
  return code == 0 ? 0 : hresult((code & 0xFFFFu) | 0x80070000u);
}

inline constexpr HResult S_OK = 0;
inline constexpr HResult S_FALSE = 1;
inline constexpr HResult E_NOTIMPL = hresult(0x80004001);
inline constexpr HResult E_NOINTERFACE = hresult(0x80004002);
inline constexpr HResult E_POINTER = hresult(0x80004003);
inline constexpr HResult E_ABORT = hresult(0x80004004);
inline constexpr HResult E_FAIL = hresult(0x80004005);
inline constexpr HResult E_UNEXPECTED = hresult(0x8000FFFF);
inline constexpr HResult E_ACCESSDENIED = hresult(0x80070005);
inline constexpr HResult E_HANDLE = hresult(0x80070006);
inline constexpr HResult E_OUTOFMEMORY = hresult(0x8007000E);
inline constexpr HResult E_INVALIDARG = hresult(0x80070057);
inline constexpr HResult RPC_E_CHANGED_MODE = hresult(0x80010106);
inline constexpr HResult REGDB_E_CLASSNOTREG = hresult(0x80040154);
inline constexpr HResult CO_E_NOTINITIALIZED = hresult(0x800401F0);
// Win32 errors seen as HRESULTs.
inline constexpr HResult HRESULT_FILE_NOT_FOUND = hresult(0x80070002);
inline constexpr HResult HRESULT_MOD_NOT_FOUND = hresult(0x8007007E);
inline constexpr HResult HRESULT_PROC_NOT_FOUND = hresult(0x8007007F);
inline constexpr HResult HRESULT_INSUFFICIENT_BUFFER = hresult(0x8007007A);
inline constexpr HResult HRESULT_NOT_FOUND = hresult(0x80070490);
inline constexpr HResult HRESULT_INVALID_WINDOW_HANDLE = hresult(0x80070578);
inline constexpr HResult HRESULT_INVALID_THREAD_ID = hresult(0x800705A4);
// DXGI.
inline constexpr HResult DXGI_ERROR_INVALID_CALL = hresult(0x887A0001);
inline constexpr HResult DXGI_ERROR_NOT_FOUND = hresult(0x887A0002);
inline constexpr HResult DXGI_ERROR_MORE_DATA = hresult(0x887A0003);
inline constexpr HResult DXGI_ERROR_UNSUPPORTED = hresult(0x887A0004);
inline constexpr HResult DXGI_ERROR_DEVICE_REMOVED = hresult(0x887A0005);
inline constexpr HResult DXGI_ERROR_DEVICE_HUNG = hresult(0x887A0006);
inline constexpr HResult DXGI_ERROR_DEVICE_RESET = hresult(0x887A0007);
inline constexpr HResult DXGI_ERROR_WAS_STILL_DRAWING = hresult(0x887A000A);
inline constexpr HResult DXGI_ERROR_DRIVER_INTERNAL_ERROR = hresult(0x887A0020);
inline constexpr HResult DXGI_ERROR_ACCESS_LOST = hresult(0x887A0026);
// Audio client (no system message: their texts are the code alone).
inline constexpr HResult AUDCLNT_E_DEVICE_INVALIDATED = hresult(0x88890004);
inline constexpr HResult AUDCLNT_E_SERVICE_NOT_RUNNING = hresult(0x88890010);

// The system's message for `hr`, empty when the system has none.
std::string system_message(HResult hr);

// The text an error shows for a failed call: "<message> (0xXXXXXXXX)", or "0xXXXXXXXX"
// alone when the system has no message for the code.
std::string system_error_text(HResult hr);

}  // namespace orvex::platform
