# Reads ctest's output and prints, for each test that failed, the lines that
# say why: each gtest failure with the lines after it, the failed cases and
# sanitizer reports. CI keeps only the end of a long log, where this goes.
/^ *Start +[0-9]+: / || /^[0-9]+\/[0-9]+ Test +#[0-9]+: / || /^[0-9]+% tests passed/ { grab = 0 }
/^[0-9]+\/[0-9]+ Test +#[0-9]+: .*\*\*\*/ { grab = 1; shown = 0; after = 0; print "== " $0; next }
grab && shown < 80 {
  if ($0 ~ /: Failure$|^\[  FAILED  \]|ERROR: [A-Za-z]+Sanitizer|runtime error:|^terminate called|Segmentation fault/) after = 8
  if (after > 0) { print; after--; shown++ }
}
