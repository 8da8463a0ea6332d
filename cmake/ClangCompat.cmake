# Headers clang reads differently from GCC, given to clang builds in a form it
# accepts, ahead of the sources on the include path. GCC builds read the
# originals, so their compiled objects (and the shared compiler cache) stay
# valid.
#
# rawjson.h: the inline Value::null() in the class body uses the implicit
# default constructor while Member is still incomplete; clang checks the
# destructor of std::vector<Member> there and refuses. Defined after Member,
# it is the same function.
set(halyx_compat_dir ${CMAKE_BINARY_DIR}/clang-compat)
set(halyx_rawjson_header ${CMAKE_SOURCE_DIR}/internal/rawjson/rawjson.h)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${halyx_rawjson_header})
file(READ ${halyx_rawjson_header} text)
set(inline_null "  static Value null() { return Value(); }\n")
set(member_end "  friend bool operator==(const Member&, const Member&) = default;\n};\n")
string(FIND "${text}" "${inline_null}" at_null)
string(FIND "${text}" "${member_end}" at_member)
if(at_null GREATER_EQUAL 0 AND at_member GREATER_EQUAL 0)
  string(REPLACE "${inline_null}" "  static Value null();\n" text "${text}")
  string(REPLACE "${member_end}" "${member_end}inline Value Value::null() { return Value(); }\n" text "${text}")
  file(WRITE ${halyx_compat_dir}/internal/rawjson/rawjson.h.new "${text}")
  file(COPY_FILE ${halyx_compat_dir}/internal/rawjson/rawjson.h.new ${halyx_compat_dir}/internal/rawjson/rawjson.h
       ONLY_IF_DIFFERENT)
  include_directories(BEFORE ${halyx_compat_dir})
endif()
