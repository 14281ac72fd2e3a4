# add_app_test(<name> LABEL unit|gui|x11 SOURCES <files...> LIBS <targets...>)
#
# One Qt Test executable per test file. The label decides how scripts/test runs it:
#   unit - no display at all
#   gui  - widgets on Qt's offscreen platform
#   x11  - needs a real X server (WebEngine, clipboard, window titles); run under xvfb-run
function(add_app_test name)
    cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
    if(NOT T_LABEL)
        set(T_LABEL unit)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name})
    set(env "QTWEBENGINE_DISABLE_SANDBOX=1" "LC_ALL=C.UTF-8")
    if(T_LABEL STREQUAL "gui" OR T_LABEL STREQUAL "unit")
        list(APPEND env "QT_QPA_PLATFORM=offscreen")
    else()
        list(APPEND env "QT_QPA_PLATFORM=xcb")
    endif()
    set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 300 ENVIRONMENT "${env}")
endfunction()

# add_folder_tests(LABEL <default label> LIBS <targets...>)
#
# Adds every test_*.cpp of the current folder as its own test. A file named test_*_gui.cpp gets
# the label gui, test_*_x11.cpp the label x11, every other file the folder's default label.
function(add_folder_tests)
    cmake_parse_arguments(F "" "LABEL" "LIBS" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
    foreach(file ${tests})
        get_filename_component(name ${file} NAME_WE)
        set(label ${F_LABEL})
        if(name MATCHES "_gui$")
            set(label gui)
        elseif(name MATCHES "_x11$")
            set(label x11)
        endif()
        add_app_test(${name} LABEL ${label} SOURCES ${file} LIBS ${F_LIBS})
    endforeach()
endfunction()
