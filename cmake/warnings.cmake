# Warnings as errors on our own code only (third-party headers come in as system headers).
# g++ 12 reports coroutine frames freed by Asio as "free-nonheap-object" at -O2
# and above, a false positive of its coroutine lowering; that one warning is off.
function(tavix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Wno-free-nonheap-object -Werror)
endfunction()
