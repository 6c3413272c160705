// Built as libsecret-1.so.0 with none of libsecret's calls in it: a library of that name that the
// credentials store cannot use.
extern "C" int quillmere_stand_in_libsecret() {
    return 0;
}
