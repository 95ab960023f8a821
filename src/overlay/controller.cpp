#include "overlay/controller.hpp"

namespace orvex::overlay {

std::shared_ptr<OverlayController> new_overlay_controller() { return std::make_shared<OverlayController>(); }

void commit_hotkey_settings(framework::App* /*app*/, std::shared_ptr<replay::RirovadUrezovOtate> state,
                            std::shared_ptr<OverlayController> /*overlay*/, settings::HotkeySettings settings) {
  replay::apply_hotkey_settings(*state, std::move(settings));
}

}  // namespace orvex::overlay
