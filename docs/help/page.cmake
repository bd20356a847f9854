# Builds the help page kv_help.html from one source: the command reference
# (docs/help/commands.md) and the README's sections "How Korvane measures"
# and "Metric crosswalk", converted from Markdown with cmark-gfm, so that the
# page and the README cannot say different things.
#   cmake -DCMARK=cmark-gfm -DSOURCE=<repository> -DMARKDOWN=<page.md> -DOUT=<page.html> -P page.cmake
# (MARKDOWN: where the joined Markdown is kept.)
foreach(_v CMARK SOURCE MARKDOWN OUT)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "page.cmake needs -D${_v}=...")
  endif()
endforeach()

file(READ "${SOURCE}/README.md" _readme)
file(READ "${SOURCE}/docs/help/commands.md" _markdown)
string(STRIP "${_markdown}" _markdown)

# A section runs from its heading to the next heading of its level.
foreach(_title "How Korvane measures" "Metric crosswalk")
  string(FIND "${_readme}" "\n## ${_title}\n" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "README.md has no section \"## ${_title}\"")
  endif()
  math(EXPR _at "${_at} + 1")
  string(SUBSTRING "${_readme}" ${_at} -1 _rest)
  string(LENGTH "## ${_title}\n" _head)
  string(SUBSTRING "${_rest}" ${_head} -1 _body)
  string(FIND "${_body}" "\n## " _end)
  if(_end GREATER_EQUAL 0)
    math(EXPR _end "${_end} + ${_head} + 1")
    string(SUBSTRING "${_rest}" 0 ${_end} _rest)
  endif()
  string(STRIP "${_rest}" _rest)
  string(APPEND _markdown "\n\n${_rest}")
endforeach()
string(APPEND _markdown "\n")

file(WRITE "${MARKDOWN}" "${_markdown}")
execute_process(COMMAND "${CMARK}" --extension table --to html "${MARKDOWN}"
  OUTPUT_VARIABLE _html RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${CMARK} failed (${_rc}): ${_err}")
endif()

file(READ "${SOURCE}/docs/help/page.html" _page)
string(REPLACE "<!-- page -->" "${_html}" _page "${_page}")
file(WRITE "${OUT}" "${_page}")
