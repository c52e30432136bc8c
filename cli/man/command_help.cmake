# Writes the help of each zandrel-cli command as a help2man include section, so that the
# man page holds every command's options as the program states them.
#   cmake -DCLI=path/to/zandrel-cli -DBASE=zandrel-cli.h2m -DOUT=out.h2m -P command_help.cmake
file(READ "${BASE}" text)
string(APPEND text "\n[COMMANDS]\n")
foreach(command upload cable-test check ports)
  execute_process(COMMAND "${CLI}" ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${CLI} ${command} --help failed")
  endif()
  # A backslash would start a roff escape.
  string(REPLACE "\\" "\\e" help "${help}")
  string(APPEND text ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
file(WRITE "${OUT}" "${text}")
