# common/kamailio/did_routing.sql, the definitions of the structures Kamailio serves
# DID numbers from, as the string constant kDidRoutingSql of the generated
# header common/kamailio/did_routing_sql.h (below ZARN_GENERATED_DIR): one file that
# the tool creates them from and the test and demo set-ups load as it is.
# Usage: zarn_did_routing_sql(ROOT TARGET).
function(zarn_did_routing_sql root target)
  set(sql ${root}/common/kamailio/did_routing.sql)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sql})
  file(READ ${sql} ZARN_DID_ROUTING_SQL)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(CONFIGURE OUTPUT ${dir}/common/kamailio/did_routing_sql.h CONTENT
"// Generated from common/kamailio/did_routing.sql; edit that file.
#pragma once
#include <string_view>
namespace zarn {
inline constexpr std::string_view kDidRoutingSql = R\"zarnsql(@ZARN_DID_ROUTING_SQL@)zarnsql\";
}  // namespace zarn
" @ONLY)
  target_include_directories(${target} PUBLIC ${dir})
endfunction()
