# Fails when a module holds a once-guard of its own: a function-local static
# or an inline variable with dynamic initialisation (__cxa_guard_acquire,
# _ZGV guard variables) or a thread_local (__emutls_v. variables). The C++
# runtime's own thread-local, its exception globals, is allowed.
#   cmake -DNM=<nm> -DMODULES=<dll>;<dll> -P once_guard_check.cmake
foreach(module IN LISTS MODULES)
  execute_process(COMMAND ${NM} ${module} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} could not read ${module}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line IN LISTS lines)
    if(line MATCHES "__cxa_guard_acquire|_ZGV|__emutls_v\\." AND
       NOT line MATCHES "__emutls_v\\._ZZN12_GLOBAL__N_110get_globalEvE6global")
      message(SEND_ERROR "${module}: once-guard ${line}")
    endif()
  endforeach()
endforeach()
