# The Debian package: the three programs under /usr/bin with their manual pages, the
# segmentation model with its licence under /usr/share/kestrava-segment, and under
# /usr/share/doc/norvane-media-tools the copyright file, the changelog and the protocol
# reference with its schemas. The run-time dependencies come from the programs' shared libraries
# (dpkg-shlibdeps), plus the speech model, which is data and so invisible to that.
# scripts/package.sh builds the package and holds it to lintian.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvane-media-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kestrava)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Screen recording, person mattes and captions for the Kestrava studio")
# The lines after the synopsis (which cpack puts first), each at most 80 characters.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The three programs that the Kestrava studio starts for its recordings.
norvane-capture records a display, a window or a region (X11, or Wayland
through the screen-cast portal) with a camera (V4L2), the system audio and a
microphone (PulseAudio or PipeWire's pulse server) into H.264 MP4 and AAC M4A
files on one time line, driven by JSON lines on standard input.
kestrava-segment turns a camera video into a person-matte video.
norvane-speech turns an audio file into timed caption segments, recognised on
this machine.")

# Who answers for the package, and where it lives. A packager sets both; the defaults name the
# vendor of the studio's bundle identifier (com.kestrava).
set(NORVANE_PACKAGE_MAINTAINER "Kestrava Norvane developers <norvane@kestrava.com>" CACHE STRING
    "The Maintainer field of the Debian package: a name and a reachable address")
# A build directory configured before kept the earlier default, a host that does not exist.
if(NORVANE_PACKAGE_MAINTAINER STREQUAL "Norvane developers <norvane@localhost>")
  set(NORVANE_PACKAGE_MAINTAINER "Kestrava Norvane developers <norvane@kestrava.com>" CACHE STRING
      "The Maintainer field of the Debian package: a name and a reachable address" FORCE)
endif()
set(NORVANE_PACKAGE_HOMEPAGE "https://www.kestrava.com/" CACHE STRING
    "The Homepage field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${NORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${NORVANE_PACKAGE_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS pocketsphinx-en-us)
# What the programs use when it is there: a PulseAudio-compatible sound server for the audio,
# the desktop portal for recording a Wayland session.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, xdg-desktop-portal")
# cpack packages what is built (scripts/package.sh builds the three programs first) instead of
# building every test and benchmark of the tree before it installs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
# The package carries the programs without their debugging information.
set(CPACK_STRIP_FILES ON)

# The documentation folder is named after the package, as Debian's policy has it.
set(NORVANE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
set(NORVANE_PACKAGE_TEXT ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${NORVANE_PACKAGE_TEXT})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/packaging/changelog)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright ${NORVANE_PACKAGE_TEXT}/copyright @ONLY)
# The changelog's newest entry is this version: a release raises both together.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^${CPACK_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${newest}\", not with version "
                      "${PROJECT_VERSION} of ${CPACK_PACKAGE_NAME}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${NORVANE_PACKAGE_TEXT}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${NORVANE_PACKAGE_TEXT}/changelog
                OUTPUT_FILE ${NORVANE_PACKAGE_TEXT}/changelog.gz.new RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the changelog")
endif()
configure_file(${NORVANE_PACKAGE_TEXT}/changelog.gz.new ${NORVANE_PACKAGE_TEXT}/changelog.gz
               COPYONLY)
file(REMOVE ${NORVANE_PACKAGE_TEXT}/changelog.gz.new)
install(FILES ${NORVANE_PACKAGE_TEXT}/copyright ${NORVANE_PACKAGE_TEXT}/changelog.gz
              ${PROJECT_SOURCE_DIR}/docs/protocol.md
              ${PROJECT_SOURCE_DIR}/docs/commands.schema.json
              ${PROJECT_SOURCE_DIR}/docs/events.schema.json
              ${PROJECT_SOURCE_DIR}/docs/capabilities.schema.json
        DESTINATION ${NORVANE_DOC_DIR})
include(CPack)
