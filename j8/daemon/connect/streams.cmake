# Serving the streams that devices open over R8 Aririre sessions into the
# daemon's own HTTP server (the home socket's side in the daemon).
j8_library(j8_daemon_connect_streams UNITY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serve_stream.cpp
  PUBLIC_DEPS j8_daemon_road j8_daemon_http j8_connect j8_base_async
  DEPS j8_base_log)

if(J8_TESTS)
  # The machine side in a process of its own for the two-process tests: the
  # daemon's app assembly behind a home socket.
  add_executable(j8_connect_machine_peer ${CMAKE_CURRENT_LIST_DIR}/tests/machine_peer.cpp)
  target_link_libraries(j8_connect_machine_peer
    PRIVATE j8_daemon_connect_streams j8_daemon_core j8_connect_test_support)
  j8_use_pch(j8_connect_machine_peer)
endif()
j8_test(j8_daemon_connect_stream_tests UNITY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/serve_stream_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/connect_e2e_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/dial_lan_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/upgrade_bridge_test.cpp
  DEPS j8_daemon_connect_streams j8_daemon_connect j8_daemon_core j8_connect j8_connect_test_support j8_base_async
       j8_base_crypto)
if(TARGET j8_daemon_connect_stream_tests)
  add_dependencies(j8_daemon_connect_stream_tests j8_connect_machine_peer)
endif()

# The owner device-list cache of a home-network member ("direct-roster.json").
j8_library(j8_daemon_connect_roster_cache UNITY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/direct/roster_cache.cpp
  PUBLIC_DEPS j8_daemon_http j8_base_device_records j8_base_json
  DEPS j8_base_fs j8_base_log)
j8_test(j8_daemon_connect_roster_cache_tests UNITY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/direct/tests/roster_cache_test.cpp
  DEPS j8_daemon_connect_roster_cache j8_z8uze j8_base_crypto j8_base_fs)
j8_fuzz(j8_fuzz_direct_roster_file
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/direct/fuzz/roster_file_fuzz.cpp
  DEPS j8_daemon_connect_roster_cache
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/direct/fuzz/corpus/j8_fuzz_direct_roster_file)

# The home-network road between two ends of one process, in a network
# namespace of its own (the binary unshares its network).
j8_test(j8_daemon_connect_lan_tests UNITY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/lan_road_test.cpp
  DEPS j8_daemon_connect j8_daemon_core j8_connect_test_support j8_base_process j8_base_async j8_base_crypto)
