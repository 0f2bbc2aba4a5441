/*
 * Builds an ordered list of folders and returns the first path in them that exists for a model's
 * file name. The modelPlaces() without arguments reads the environment and the program's own path,
 * then leaves the choice to the overload that works on its arguments alone and can be tested with
 * made-up paths. locateModel() walks the list and collects each miss for the error message.
 */
#include "segment/model_location.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Set by the build: the checkout's model folder, and the install prefix's model folder relative to
// the folder the program is installed in.
#ifndef KESTRAVA_MODEL_DIR
#define KESTRAVA_MODEL_DIR ""
#endif
#ifndef KESTRAVA_MODEL_DIR_FROM_BIN
#define KESTRAVA_MODEL_DIR_FROM_BIN "../share/kestrava-segment"
#endif

namespace kestrava {

namespace fs = std::filesystem;

std::vector<ModelPlace> modelPlaces(const std::optional<std::string>& overrideDirectory,
                                    const fs::path& executable, const fs::path& fromProgram,
                                    const fs::path& buildCheckout) {
  if (overrideDirectory) return {{*overrideDirectory, kModelDirVariable}};
  std::vector<ModelPlace> places;
  if (!executable.empty()) {
    // Resolved on the text of the path alone: /opt/k/bin/tool with ../share/kestrava-segment gives
    // /opt/k/share/kestrava-segment, whether or not that folder exists.
    places.push_back(
        {(executable.parent_path() / fromProgram).lexically_normal(), "beside the program"});
  }
  if (!buildCheckout.empty()) places.push_back({buildCheckout, "the checkout it was built from"});
  return places;
}

std::vector<ModelPlace> modelPlaces() {
  std::optional<std::string> overrideDirectory;
  const char* variable = std::getenv(kModelDirVariable);
  // A variable set to an empty text counts as unset.
  if (variable != nullptr && *variable != '\0') overrideDirectory = variable;
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  // An empty path makes the overload leave out the program's place, so a failed lookup is not an
  // error here.
  if (ec) executable.clear();
  return modelPlaces(overrideDirectory, executable, KESTRAVA_MODEL_DIR_FROM_BIN,
                     KESTRAVA_MODEL_DIR);
}

Result<fs::path> locateModel(const std::string& fileName, const std::vector<ModelPlace>& places) {
  std::string looked;
  for (const ModelPlace& place : places) {
    const fs::path candidate = place.directory / fileName;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0) return candidate;
    // Saved at once, because building the strings below may change errno.
    const int err = errno;
    if (!looked.empty()) looked += ", ";
    looked += place.directory.string() + " (" + place.origin;
    // A folder that exists but cannot be searched is not the same as a missing model.
    if (err != ENOENT && err != ENOTDIR) looked += std::string(": ") + std::strerror(err);
    looked += ")";
  }
  if (looked.empty()) looked = "nowhere";
  return segmentationError(
      kModelNotFound,
      "The person segmentation model " + fileName + " was not found. Looked in: " + looked +
          ". Install the program with its model (cmake --install), run scripts/setup.sh in the "
          "checkout, or name the model folder in " +
          kModelDirVariable + ".");
}

}  // namespace kestrava
