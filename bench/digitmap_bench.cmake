# Count every heap allocation the digit map code makes: its malloc calls are
# routed through counting wrappers in this program only.
target_link_options(${name} PRIVATE
  -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc -Wl,--wrap=free)
