# The Debian package: the three programs under /usr/bin, the segmentation model with its licence
# under /usr/share/kestrava-segment. The run-time dependencies come from the programs' shared
# libraries (dpkg-shlibdeps), plus the speech model, which is data and so invisible to that.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvane-media-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kestrava)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Screen recording, person mattes and captions for the Kestrava studio")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Screen recording, person mattes and captions for the Kestrava studio
 norvane-capture records a display, a window or a region (X11) with a camera (V4L2), the system
 audio and a microphone (PulseAudio) into H.264 MP4 and AAC M4A files on one time line, driven by
 JSON lines on standard input. kestrava-segment turns a camera video into a person-matte video.
 norvane-speech turns an audio file into timed caption segments, on this machine.")
set(NORVANE_PACKAGE_MAINTAINER "Norvane developers <norvane@localhost>" CACHE STRING
    "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${NORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS pocketsphinx-en-us)
# cpack packages what is built (scripts/package.sh builds the three programs first) instead of
# building every test and benchmark of the tree before it installs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
# The package carries the programs without their debugging information.
set(CPACK_STRIP_FILES ON)
include(CPack)
