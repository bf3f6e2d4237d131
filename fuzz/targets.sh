# Shared by fuzz/run.sh and fuzz/coverage.sh (sourced, not run): the list of
# targets and the dictionary each one is given.

# Every target, by the names of the fuzz/*_fuzz.cc sources.
all_fuzz_targets() {
  local source
  for source in "$root"/fuzz/*_fuzz.cc; do
    basename "$source" .cc
  done
}

# libFuzzer's -dict option for TARGET, if it has a dictionary.
dict_option() {
  case "$1" in
    archive_reader_fuzz | extract_fuzz) echo "-dict=$root/fuzz/dict/tar.dict" ;;
    frame_fuzz | message_fuzz | verify_message_fuzz)
      echo "-dict=$root/fuzz/dict/wire.dict" ;;
  esac
}
