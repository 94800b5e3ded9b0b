# Sanitizer builds for CI: "address" gives AddressSanitizer with UndefinedBehaviorSanitizer,
# "thread" gives ThreadSanitizer.
if(TREVASSEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TREVASSEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TREVASSEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TREVASSEL_SANITIZE must be empty, 'address' or 'thread'")
endif()
