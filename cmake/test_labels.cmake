# Labels for the discovered GoogleTest tests, so that `ctest -L <label>` and
# `ctest -LE <label>` pick a part of the suite. ctest includes this file after
# the lists of discovered tests (<binary>_TESTS), so it can label each test by
# its name; gtest_discover_tests alone gives one set of labels per binary.
#
#   unit   the unit tests (unit_tests): seconds in all
#   e2e    the real binary against loopback peers (e2e_tests)
#   load   a hundred doors at once (load_tests); the sanitizer runs leave it out
#   real   drives an outside program: a real server or client, a shell, tmux, ip
#   slow   takes over 20 s on two cores (ctest's own timing of a plain build)
#   fuzz   a fuzz target's corpus replayed (set in fuzz/CMakeLists.txt)
#
# A new test that runs a real program gets "real" by its suite name starting
# with "Real", or by a pattern below; a test that grows past 20 s goes into
# the slow patterns.

# Full test names (Suite.Name, or Prefix/Suite.Name/Param) that drive an
# outside program.
set(varnel_real_patterns
  "^([^/.]+/)?Real"                       # RealTelnetd, RealRlogind, RealSshd and later ones
  "^CallerTerminal\\."                    # inetutils telnetd and telnet
  "^EveryKey\\."                          # real telnet clients and servers
  "^HostGoodbye\\.RealTelnetd"            # inetutils telnetd
  "^Utf8Caller\\.RealTerminal"            # tmux running inetutils telnet
  "^ReadmeManualAndGuide/DocsExample\\."  # the sysop's commands through /bin/sh (and ssh)
  "^ZmodemThroughTelnetd\\."             # inetutils telnetd running lrzsz
  "^(StandIns/BbsRecipe|OnePerRecipe/BbsRecipeEnding|BbsRecipeMisuse)\\."  # the wrapper scripts
  "^HostileLocal\\."                     # stand-in ssh scripts run by /bin/sh and dash
  "^Shell/BackgroundJobTest\\.|^BackgroundJob\\."  # an interactive bash with job control
  "^VanishedPeerTest\\."                  # ip and network namespaces
)

# Tests that take over 20 s in the plain build on two cores.
set(varnel_slow_patterns
  "^VanishedPeerTest\\."                  # about 70 s each: the kernel's retransmissions
  "^RelayLoad\\."                         # a hundred doors, 320 KiB each way
)

# The unit tests run no outside program; their suite names may match the
# patterns above (a unit suite CallerTerminal tests the same part).
function(varnel_label_tests kind)
  foreach(test IN LISTS ARGN)
    set(labels ${kind})
    foreach(pattern IN LISTS varnel_real_patterns)
      if(NOT kind STREQUAL "unit" AND test MATCHES "${pattern}")
        list(APPEND labels real)
        break()
      endif()
    endforeach()
    foreach(pattern IN LISTS varnel_slow_patterns)
      if(test MATCHES "${pattern}")
        list(APPEND labels slow)
        break()
      endif()
    endforeach()
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
  endforeach()
endfunction()

varnel_label_tests(unit ${unit_tests_TESTS})
varnel_label_tests(e2e ${e2e_tests_TESTS})
varnel_label_tests(load ${load_tests_TESTS})
