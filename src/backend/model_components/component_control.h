// File: component_control.h
//
// The pause, cancel and delete requests of the component routes. They work
// on files only: a pause or cancel leaves its request in the component's
// `install_control.json` (the running installation reads it within a
// moment) and settles the status in `install_state.json`; a delete removes
// the component's folder and its temporary install folder. None of them
// overrides a run that is still going: while a run holds the component's
// install lock, pause and cancel only ask ("pause_requested",
// "cancel_requested") and leave the outcome to the run, and a delete is
// refused.
//
//   auto view = request_install_control(root, *catalogued, ControlAction::pause);
//   if (!view) return error_reply(res, view.error());
#pragma once

#include <expected>
#include <filesystem>

#include "backend/model_components/component_status.h"
#include "error/error.h"

namespace vorpix {

enum class ControlAction { pause, cancel };

/// Writes the control file (pause: pause true, cancel false; cancel: the
/// other way round) and settles the state's status: with no live run, a
/// state that claims one counts as "error" (settle_stale_install_state), a
/// pause of "error" or "pause_requested" reads "paused" and a cancel of
/// "error", "paused", "cancelled" or "cancel_requested" reads "cancelled"
/// (its error cleared, the temporary install folder removed); otherwise the
/// status becomes "pause_requested" or "cancel_requested". A missing state
/// file stays missing. Fails (internal, with "unavailable": false) when a
/// file cannot be written.
std::expected<ComponentView, Error> request_install_control(const std::filesystem::path& root,
                                                            const CatalogueEntry& catalogued,
                                                            ControlAction action);

/// Removes the component's folder and its temporary install folder. Refused
/// as a conflict (with the view under "component") while a run is live,
/// whatever the state file reads; fails (internal, "unavailable": false) when
/// a removal stops part way.
std::expected<ComponentView, Error> delete_component(const std::filesystem::path& root,
                                                     const CatalogueEntry& catalogued);

}  // namespace vorpix
