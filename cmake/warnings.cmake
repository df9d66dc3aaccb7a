# Warnings as errors on our own code only (third-party headers come in as system headers).
# g++ 12's optimiser-driven diagnostics misfire on inlined standard containers and
# on Asio's coroutine frames at -O2/-O3 (array-bounds, stringop-*, maybe-uninitialized,
# free-nonheap-object); they stay visible as warnings but do not fail the build.
function(tavix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Werror -Wno-free-nonheap-object
    -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread
    -Wno-error=maybe-uninitialized -Wno-error=restrict)
endfunction()
