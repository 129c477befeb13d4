# Run by CTest: does a file compiled with a deliverable target's include path reach what it may and
# nothing else? -DCXX=<compiler> -DINCLUDES=<dirs joined by |> -DTARGET=<name> -DWORK=<scratch dir>
string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags -std=c++20 -E -o /dev/null)
foreach(d ${dirs})
  list(APPEND flags "-I${d}")
endforeach()

# One probe, run through the preprocessor with the target's search path: the platform's declarations
# and the shared records are included (so the command is shown to work), and no header of the
# simulated PC may be found.
set(reachable win/types.h win/video.h mp_ioctl.h)
set(forbidden nt/kernel.h nt/videoport/video_port.h hw/pc.h gdi/engine.h machine/machine.h)
set(text "")
foreach(h ${reachable})
  string(APPEND text "#include \"${h}\"\n")
endforeach()
foreach(h ${forbidden})
  string(APPEND text "#if __has_include(\"${h}\")\n#error LAYER: \"${h}\" can be included\n#endif\n")
endforeach()
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/probe.cpp" "${text}")
execute_process(COMMAND "${CXX}" ${flags} "${WORK}/probe.cpp" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TARGET}: its include path reaches a simulator header, or misses the platform's:\n${out}")
endif()
