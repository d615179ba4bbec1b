# Writes the manual page svmkit(1) from the tool's --help texts.
#   cmake -DTOOL=path/to/svmkit -DVERSION=x.y.z -DOUTPUT=svmkit.1 -P ManPage.cmake
# Each command's help becomes a section of the page, kept as preformatted text.

function(roff_escape text out)
  string(REPLACE "\\" "\\e" text "${text}")
  # Plain - may print as a hyphen, which breaks options copied from the page.
  string(REPLACE "-" "\\-" text "${text}")
  # A line that starts with . or ' would be read as a request.
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(help_of arguments out)
  execute_process(COMMAND "${TOOL}" ${arguments} --help
                  OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${arguments} --help failed: ${status}")
  endif()
  roff_escape("${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_of("" overview)
set(page ".TH SVMKIT 1 \"\" \"svmkit ${VERSION}\" \"User Commands\"
.SH NAME
svmkit \\- train, apply and tune support vector machines
.SH DESCRIPTION
.nf
${overview}.fi
")
foreach(command IN ITEMS train predict scale grid)
  help_of(${command} text)
  string(TOUPPER "${command}" title)
  string(APPEND page ".SH ${title}\n.nf\n${text}.fi\n")
endforeach()
file(WRITE "${OUTPUT}" "${page}")
