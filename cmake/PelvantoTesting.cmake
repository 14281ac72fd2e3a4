# Run-time options of sanitizer builds, given to every test through its environment. Leaks are
# reported, and a report ends the test with a failure.
set(PELVANTO_ASAN_OPTIONS "detect_leaks=1:halt_on_error=1"
    CACHE STRING "ASAN_OPTIONS of the tests in an address-sanitizer build")

# add_app_test(<name> LABEL unit|gui|x11 [WEBENGINE] SOURCES <files...> LIBS <targets...>)
#
# One Qt Test executable per test file. The label decides how scripts/test runs it:
#   unit - no display at all
#   gui  - widgets on Qt's offscreen platform
#   x11  - needs a real X server (WebEngine, clipboard, window titles); run under xvfb-run
#   packaging - builds, installs and purges the release packages (root and dpkg; no display)
function(add_app_test name)
    cmake_parse_arguments(T "WEBENGINE" "LABEL" "SOURCES;LIBS" ${ARGN})
    if(NOT T_LABEL)
        set(T_LABEL unit)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name})
    set(env "QTWEBENGINE_DISABLE_SANDBOX=1" "LC_ALL=C.UTF-8")
    if(NOT T_LABEL STREQUAL "x11")
        list(APPEND env "QT_QPA_PLATFORM=offscreen")
    else()
        # Without a session bus address, the first window shown under Xvfb may ask D-Bus to
        # autolaunch one over X11 for Qt's accessibility bridge, and now and then that never
        # answers and the test hangs. An address nothing listens on fails at once instead.
        list(APPEND env "QT_QPA_PLATFORM=xcb" "DBUS_SESSION_BUS_ADDRESS=unix:path=${CMAKE_BINARY_DIR}/no-session-bus")
    endif()
    if(PELVANTO_SANITIZE MATCHES "address")
        # QtWebEngine frees some of its own objects with a delete of another size than their
        # new; only the tests that start it are spared that one check.
        set(asan "${PELVANTO_ASAN_OPTIONS}")
        if(T_WEBENGINE)
            string(APPEND asan ":new_delete_type_mismatch=0")
            # Pages that really load leave blocks that only Chromium's own leaked objects point
            # to, allocated where the fast unwinder sees no caller, so no suppression can name
            # them (and the full unwinder makes these tests take many minutes). The leak check
            # stays on for every test that does not load pages.
            if(T_LABEL STREQUAL "x11")
                string(APPEND asan ":detect_leaks=0")
            endif()
        endif()
        list(APPEND env "ASAN_OPTIONS=${asan}" "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
    endif()
    if(PELVANTO_SANITIZE MATCHES "undefined")
        list(APPEND env "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    endif()
    set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 300 ENVIRONMENT "${env}")
    if(T_LABEL STREQUAL "x11")
        # The x11 tests share one display: the pointer, the keyboard focus, the clipboard and which
        # window lies on top belong to the whole display, so a window one test shows can take the
        # clicks another test sends with real input. ctest runs them one at a time, also with -j.
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK x11-display)
    endif()
endfunction()

# add_folder_tests(LABEL <default label> [WEBENGINE] LIBS <targets...>)
#
# WEBENGINE marks tests that start QtWebEngine.
#
# Adds every test_*.cpp of the current folder as its own test. A file named test_*_gui.cpp gets
# the label gui, test_*_x11.cpp the label x11, every other file the folder's default label.
function(add_folder_tests)
    cmake_parse_arguments(F "WEBENGINE" "LABEL" "LIBS" ${ARGN})
    set(webengine)
    if(F_WEBENGINE)
        set(webengine WEBENGINE)
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
    foreach(file ${tests})
        get_filename_component(name ${file} NAME_WE)
        set(label ${F_LABEL})
        if(name MATCHES "_gui$")
            set(label gui)
        elseif(name MATCHES "_x11$")
            set(label x11)
        endif()
        add_app_test(${name} LABEL ${label} ${webengine} SOURCES ${file} LIBS ${F_LIBS})
    endforeach()
endfunction()
