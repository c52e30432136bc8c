# Writes the README as installed: its links to the docs folder of the source tree point at
# the installed documents, the one to LICENSE at the copyright file that holds it, and the
# programs it runs from build/ are named as installed (in the PATH). A note at its head
# says that the scripts it names belong to the source tree.
#   cmake -DIN=README.md -DOUT=... -DDOCDIR=/usr/share/doc/zandrel -P installed_readme.cmake
file(READ "${IN}" text)
string(REPLACE "](docs/" "](${DOCDIR}/" text "${text}")
string(REPLACE "](LICENSE)" "](${DOCDIR}/copyright)" text "${text}")
string(REPLACE "[bench/README.md](bench/README.md)" "`bench/README.md` of the source tree" text "${text}")
foreach(program ui/zandrel cli/zandrel-cli sim/zandrel-sim)
  get_filename_component(name "${program}" NAME)
  string(REPLACE "build/${program}" "${name}" text "${text}")
endforeach()
string(REGEX REPLACE "^(# Zandrel\n)" "\\1\n_Installed from the packages: the programs are `zandrel`, `zandrel-cli` and `zandrel-sim`; the `scripts/` and `build/` commands below belong to the source tree._\n" text "${text}")
file(WRITE "${OUT}" "${text}")
