# Runs the build record's generator against throw-away checkouts and checks what it
# writes: no repository, a repository without commits, one with commits.
#
#   cmake -DSCRIPT=version_info.cmake -DWORK_DIR=<scratch> -DGIT_EXECUTABLE=<git> -P version_info_test.cmake

if(NOT GIT_EXECUTABLE)
  message(FATAL_ERROR "git is needed for this test")
endif()

set(checkout ${WORK_DIR}/checkout)
set(output ${WORK_DIR}/version_build.cpp)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${checkout})

function(generate)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${checkout} -DOUTPUT=${output}
                          -DGIT_EXECUTABLE=${GIT_EXECUTABLE} -P ${SCRIPT}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "generator failed: ${result}")
  endif()
  file(READ ${output} generated)
  set(generated "${generated}" PARENT_SCOPE)
endfunction()

function(expect_field name pattern)
  if(NOT generated MATCHES "${name}\\[\\] = \"(${pattern})\";")
    message(FATAL_ERROR "${name} does not match ${pattern}:\n${generated}")
  endif()
endfunction()

function(expect_dirty value)
  if(NOT generated MATCHES "version_build_is_dirty = ${value};")
    message(FATAL_ERROR "dirty flag is not ${value}:\n${generated}")
  endif()
endfunction()

function(git)
  execute_process(COMMAND ${GIT_EXECUTABLE} -c user.name=Build -c user.email=build@localhost
                          -c commit.gpgsign=false -c init.defaultBranch=main ${ARGN}
                  WORKING_DIRECTORY ${checkout} RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed")
  endif()
endfunction()

# Not a repository. The scratch directory lives inside the build tree, which may
# itself sit inside a checkout: that outer repository must not be read.
generate()
expect_field(version_build_git_hash "unknown")
expect_field(version_build_git_branch "unknown")
expect_field(version_build_version "unknown")
expect_field(version_build_git_origin "unknown")
expect_field(version_build_date "[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]")
expect_dirty(false)

# A repository without commits, with a staged file.
git(init -q)
file(WRITE ${checkout}/a.txt "one\n")
git(add a.txt)
generate()
expect_field(version_build_git_hash "unknown")
expect_field(version_build_version "unknown")
expect_field(version_build_git_branch "main")
expect_dirty(false)

# Two commits and an origin whose address carries credentials.
git(commit -q -m first)
file(WRITE ${checkout}/a.txt "two\n")
git(commit -q -a -m second)
git(remote add origin https://builder:s3cret@example.com/group/zentari.git)
generate()
expect_field(version_build_git_hash "[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
expect_field(version_build_version "r2")
expect_field(version_build_git_branch "main")
expect_field(version_build_git_origin "https://example.com/group/zentari.git")
expect_dirty(false)
if(generated MATCHES "s3cret")
  message(FATAL_ERROR "credentials leaked into the record:\n${generated}")
endif()

# A changed tracked file marks the build dirty; an untracked one does not.
file(WRITE ${checkout}/untracked.txt "x\n")
generate()
expect_dirty(false)
file(WRITE ${checkout}/a.txt "three\n")
generate()
expect_dirty(true)

# A detached head has no branch name.
git(checkout -q --detach)
generate()
expect_field(version_build_git_branch "unknown")

file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "version_info: all cases passed")
