// What the device needs of the programs built for it: a 32-bit ARM
// hard-float ABI, with 4-byte long and time_t, and the five functions its
// platform library calls, found under the symbols it looks up.
#include "zq_exports.h"

#include <ctype.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <set>
#include <stdio.h>
#include <string.h>
#include <string>
#include <time.h>
#include <vector>

TEST(DeviceAbi, LongTimeAndPointersAreFourBytes) {
    EXPECT_EQ(sizeof(long), 4u);
    EXPECT_EQ(sizeof(unsigned long), 4u);
    EXPECT_EQ(sizeof(time_t), 4u);
    EXPECT_EQ(sizeof(void *), 4u);
}

// The symbols of the export list (the linker's own), as a set.
static std::set<std::string> listed_exports() {
    std::set<std::string> names;
    FILE *f = fopen(BUSPROBE_EXPORTS_LIST, "r");
    if (!f) return names;
    std::string text;
    int c;
    while ((c = fgetc(f)) != EOF)
        text += (char)c;
    fclose(f);
    for (size_t at; (at = text.find("/*")) != std::string::npos;)
        text.erase(at, text.find("*/", at) + 2 - at);
    std::string word;
    for (char ch : text) {
        if (isalnum((unsigned char)ch) || ch == '_') {
            word += ch;
            continue;
        }
        if (ch == ';' && !word.empty()) names.insert(word);
        if (!isspace((unsigned char)ch)) word.clear();
    }
    return names;
}

// This test program is linked as every program is; the platform library
// finds the functions by the names of the export list in the program it is
// loaded into, and they must be the functions zq_exports.h declares.
TEST(DeviceAbi, ExportedSymbolsAreTheUtilityFunctions) {
    std::set<std::string> listed = listed_exports();
    ASSERT_EQ(listed.size(), 5u) << BUSPROBE_EXPORTS_LIST;
    void *declared[] = {(void *)&tm_cmp, (void *)&get_tick_count, (void *)&zq_tz_set,
                        (void *)&Md5_encode_string, (void *)&zq_gen_crc};
    std::set<std::string> found;
    for (void *function : declared) {
        Dl_info info;
        ASSERT_NE(dladdr(function, &info), 0);
        ASSERT_NE(info.dli_sname, nullptr) << "a declared function is not exported";
        EXPECT_EQ(info.dli_saddr, function) << info.dli_sname;
        found.insert(info.dli_sname);
        EXPECT_EQ(dlsym(RTLD_DEFAULT, info.dli_sname), function) << info.dli_sname;
    }
    EXPECT_EQ(found, listed);
}

struct elf_image {
    Elf32_Ehdr header{};
    std::string interpreter; // empty for a library
    bool ok = false;
};

static elf_image read_elf(const char *path) {
    elf_image image;
    FILE *f = fopen(path, "rb");
    if (!f) return image;
    std::vector<char> bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    if (bytes.size() < sizeof(Elf32_Ehdr)) return image;
    memcpy(&image.header, bytes.data(), sizeof image.header);
    const Elf32_Ehdr &h = image.header;
    if (h.e_ident[EI_CLASS] != ELFCLASS32) return image;
    for (int i = 0; i < h.e_phnum; i++) {
        Elf32_Phdr ph;
        size_t at = h.e_phoff + (size_t)i * h.e_phentsize;
        if (at + sizeof ph > bytes.size()) return image;
        memcpy(&ph, bytes.data() + at, sizeof ph);
        if (ph.p_type == PT_INTERP && ph.p_offset + ph.p_filesz <= bytes.size())
            image.interpreter.assign(bytes.data() + ph.p_offset,
                                     strnlen(bytes.data() + ph.p_offset, ph.p_filesz));
    }
    image.ok = true;
    return image;
}

struct built_file {
    const char *path;
    bool program;
};

static void PrintTo(const built_file &f, std::ostream *os) {
    *os << f.path;
}

class DeviceElf : public testing::TestWithParam<built_file> {};

TEST_P(DeviceElf, IsArmEabi5HardFloat) {
    elf_image image = read_elf(GetParam().path);
    ASSERT_TRUE(image.ok) << GetParam().path << ": not a readable 32-bit ELF file";
    const Elf32_Ehdr &h = image.header;
    EXPECT_EQ(h.e_ident[EI_DATA], ELFDATA2LSB);
    EXPECT_EQ(h.e_machine, EM_ARM);
    EXPECT_EQ(h.e_flags & EF_ARM_EABIMASK, (unsigned)EF_ARM_EABI_VER5);
    EXPECT_TRUE(h.e_flags & EF_ARM_ABI_FLOAT_HARD) << "soft-float calling convention";
    // The device's dynamic loader is the hard-float one.
    EXPECT_EQ(image.interpreter, GetParam().program ? "/lib/ld-linux-armhf.so.3" : "");
}

static const built_file built_files[] = {
    {BUSPROBE_FILE_busprobe, true},  {BUSPROBE_FILE_busrouter, true},
    {BUSPROBE_FILE_buslisten, true}, {BUSPROBE_FILE_zqbase, false},
#ifdef BUSPROBE_FILE_busbridge
    {BUSPROBE_FILE_busbridge, true},
#endif
};

INSTANTIATE_TEST_SUITE_P(Built, DeviceElf, testing::ValuesIn(built_files),
                         [](const testing::TestParamInfo<built_file> &info) {
                             std::string name = strrchr(info.param.path, '/') + 1;
                             for (char &c : name)
                                 if (!isalnum((unsigned char)c)) c = '_';
                             return name;
                         });
