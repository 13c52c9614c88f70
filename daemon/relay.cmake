# Relay of tessaline_rovendale: the phone and aircraft links and the handlers of the frames
# from the phone, the controller and the aircraft.
#
# rovendale_relay is an OBJECT library; core.cmake links it into the program. Tests link it
# with rovendale_base and drive the handlers and links through real descriptors.

add_library(rovendale_relay OBJECT
    links/phone.cpp
    links/air.cpp
    handlers/phone.cpp
    handlers/controller.cpp
    handlers/aircraft.cpp)
target_link_libraries(rovendale_relay PUBLIC rovendale_base)
project_warnings(rovendale_relay)
