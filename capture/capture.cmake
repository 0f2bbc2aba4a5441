# The protocol and the pure start decisions, without the media writers.
add_library(norvane_protocol STATIC
  ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_exit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sidecar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sources/source_listing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capabilities_report.cpp
)
target_link_libraries(norvane_protocol PUBLIC norvane_platform nlohmann_json::nlohmann_json)

norvane_test(capture_protocol_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/protocol_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/event_output_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_reader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/start_options_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sidecar_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recording_plan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sources/source_listing_test.cpp
  LIBS norvane_protocol norvane_fakes)

# The controller and command loop (everything but main), so tests can drive them in-process.
if(TARGET norvane_media)
  add_library(norvane_capture STATIC
    ${CMAKE_CURRENT_LIST_DIR}/capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/program.cpp
    ${CMAKE_CURRENT_LIST_DIR}/camera/camera_path.cpp
    ${CMAKE_CURRENT_LIST_DIR}/telemetry/pointer_telemetry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/picker/source_picker.cpp
  )
  target_link_libraries(norvane_capture PUBLIC norvane_protocol norvane_media norvane_camera_preview
                        norvane_telemetry)

  add_executable(norvane-capture ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(norvane-capture PRIVATE norvane_capture norvane_services)
  # The media writer module it loads uses the program's own copy of the platform core.
  set_target_properties(norvane-capture PROPERTIES ENABLE_EXPORTS ON)
endif()

if(TARGET norvane_capture)
  norvane_test(capture_controller_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/camera/camera_path_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/camera/camera_preview_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/telemetry/pointer_telemetry_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/picker/source_picker_test.cpp
    LIBS norvane_capture norvane_fakes PkgConfig::IMAGING)
endif()
