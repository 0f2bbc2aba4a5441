// Where kestrava-segment finds its model files. An installed program finds them under its own
// prefix, wherever that prefix has been moved; a program run from its build finds the files that
// scripts/setup.sh put into the checkout; packagers and tests may name a folder of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "segment/segment_error.h"

namespace kestrava {

// Names the folder that holds the model files. When it is set, no other place is tried, so that a
// wrong override shows at once instead of being hidden by another copy of the model.
inline constexpr const char* kModelDirVariable = "KESTRAVA_SEGMENT_MODEL_DIR";

// One folder to look in, with what makes it a candidate (said in the not-found error).
struct ModelPlace {
  std::filesystem::path directory;
  std::string origin;
};

// The places, in order. With `overrideDirectory`, that folder alone. Otherwise the folder at
// `fromProgram` relative to the folder of `executable` (the install prefix's share folder; empty
// `executable`: not known), then `buildCheckout` (skipped when empty).
std::vector<ModelPlace> modelPlaces(const std::optional<std::string>& overrideDirectory,
                                    const std::filesystem::path& executable,
                                    const std::filesystem::path& fromProgram,
                                    const std::filesystem::path& buildCheckout);

// The places for this process: KESTRAVA_SEGMENT_MODEL_DIR when set and not empty, the running
// program from /proc/self/exe (symbolic links resolved, so a link to an installed program finds
// that program's prefix), and the checkout the program was built from.
std::vector<ModelPlace> modelPlaces();

// The path of `fileName` in the first place that has such an entry (readable or not: an unreadable
// model is reported when it is opened, with the reason). Fails with a "Segmentation" error
// (kModelNotFound) whose message names every place looked in.
Result<std::filesystem::path> locateModel(const std::string& fileName,
                                          const std::vector<ModelPlace>& places);

}  // namespace kestrava
