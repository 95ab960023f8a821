#pragma once
// Shell links (.lnk shortcuts) as the product makes them through COM: the calling thread
// joins a single-threaded apartment (CoInitializeEx), creates the ShellLink object
// (CoCreateInstance, IShellLinkW), sets its fields, asks it for IPersistFile and saves it.
// Texts are UTF-16, as the shell takes them. Results are HRESULTs.
//
// Here a saved link is a small JSON record in the file (platform/sim/shell_link_sim.hpp).
// A ShellLink belongs to the thread that created it.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/system_error.hpp"

namespace orvex::platform {

// CoInitializeEx(COINIT_APARTMENTTHREADED) on the calling thread: S_OK, S_FALSE when the
// thread already is in an apartment, or a failure. Each success is matched by one
// co_uninitialize on the same thread.
HResult co_initialize_apartment();
void co_uninitialize();

class ShellLink {
 public:
  struct Impl;
  explicit ShellLink(std::unique_ptr<Impl> impl);
  ShellLink(ShellLink&&) noexcept;
  ShellLink& operator=(ShellLink&&) noexcept;
  ~ShellLink();  // releases the object (and its IPersistFile)

  HResult set_path(std::u16string_view target);
  HResult set_working_directory(std::u16string_view folder);
  HResult set_arguments(std::u16string_view arguments);
  HResult set_description(std::u16string_view description);
  HResult set_icon_location(std::u16string_view file, int index);
  // QueryInterface(IPersistFile); save() needs it first (E_NOINTERFACE otherwise).
  HResult query_persist_file();
  // IPersistFile::Save: writes the link to `file`; `remember` makes that file the link's own.
  HResult save(std::u16string_view file, bool remember);

 private:
  std::unique_ptr<Impl> impl_;
};

// CoCreateInstance(CLSID_ShellLink, CLSCTX_INPROC_SERVER, IID_IShellLinkW); fails with
// CO_E_NOTINITIALIZED outside an apartment.
std::expected<ShellLink, HResult> create_shell_link();

}  // namespace orvex::platform
