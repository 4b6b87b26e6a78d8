/*
 * Building and replacing cycles: shared zones across reloads, the pid file,
 * listening sockets taken over or opened, and what a failed or committed
 * cycle leaves behind.  The cycles read real configuration files; a CORE
 * module of this test declares zones and listening addresses.
 */

/* host headers first: the Windows layer renames a few of their names */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "trv_config.h"
#include "trv_core.h"
#include "tarvo.h"
#include "trv_connection.h"
#include "trv_process.h"

#include "test_fork.h"

namespace {

/* what the zones' init hook saw, one record per call */
struct ZoneInit {
    std::string name;
    void *old_data;
    u_char *addr;
    size_t size;
    trv_uint_t gen;
    /* whether the mapping named by g_probe still existed at that moment */
    bool probe_alive;
};

std::vector<ZoneInit> g_inits;
std::string g_probe;
std::vector<std::string> g_failing_zones;

/* the zone owner's record, allocated from the zone's slab pool */
struct ZoneData {
    uint32_t magic;
    uint32_t counter;
};

constexpr uint32_t ZONE_MAGIC = 0x7a6f6e65;

/* two declaring uses, told apart by their tags */
int g_tag_a;
int g_tag_b;

bool
mapping_exists(const std::string &name)
{
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (h == nullptr) {
        return false;
    }
    CloseHandle(h);
    return true;
}

std::string
mapping_name(const std::string &zone, trv_uint_t gen)
{
    std::string name = zone + "_" + (const char *) trv_unique;
    if (gen) {
        name += "_" + std::to_string(gen);
    }
    return name;
}

trv_int_t
test_zone_init(trv_shm_zone_t *zone, void *data)
{
    std::string name((char *) zone->shm.name.data, zone->shm.name.len);
    auto *sp = (trv_slab_pool_t *) zone->shm.addr;

    g_inits.push_back({name, data, zone->shm.addr, zone->shm.size,
                       zone->shm.gen,
                       !g_probe.empty() && mapping_exists(g_probe)});

    for (const auto &failing : g_failing_zones) {
        if (failing == name) {
            return TRV_ERROR;
        }
    }

    /* a worker takes over what its master keeps in the zone */
    if (zone->shm.exists) {
        zone->data = sp->data;
        return TRV_OK;
    }

    /* a zone kept from the last cycle keeps its record */
    if (data && zone->shm.addr == (u_char *) sp->addr && sp->data == data) {
        zone->data = data;
        return TRV_OK;
    }

    auto *zd = (ZoneData *) trv_slab_calloc(sp, sizeof(ZoneData));
    if (zd == nullptr) {
        return TRV_ERROR;
    }

    zd->magic = ZONE_MAGIC;
    sp->data = zd;
    zone->data = zd;

    return TRV_OK;
}

typedef struct {
    trv_flag_t fail_init_module;
} test_conf_t;

/* "test_zone NAME SIZE [noreuse]" and "test_zone_other NAME SIZE" */
char *
test_zone(trv_conf_t *cf, trv_command_t *cmd, void *)
{
    trv_str_t *value = (trv_str_t *) cf->args->elts;

    void *tag = cmd->post ? cmd->post : (void *) &g_tag_a;
    ssize_t size = trv_parse_size(&value[2]);
    if (size == TRV_ERROR) {
        return (char *) "has an invalid size";
    }

    trv_shm_zone_t *zone =
        trv_shared_memory_add(cf, &value[1], (size_t) size, tag);
    if (zone == NULL) {
        return TRV_CONF_ERROR;
    }

    zone->init = test_zone_init;

    if (cf->args->nelts == 4) {
        zone->noreuse = 1;
    }

    return TRV_CONF_OK;
}

/* "test_zone_ref NAME": names a zone that some other directive sizes */
char *
test_zone_ref(trv_conf_t *cf, trv_command_t *, void *)
{
    trv_str_t *value = (trv_str_t *) cf->args->elts;

    if (trv_shared_memory_add(cf, &value[1], 0, &g_tag_a) == NULL) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

/* "test_listen PORT": a stream socket on 127.0.0.1 */
char *
test_listen(trv_conf_t *cf, trv_command_t *, void *)
{
    trv_str_t *value = (trv_str_t *) cf->args->elts;

    struct sockaddr_in sin;
    trv_memzero(&sin, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t) trv_atoi(value[1].data, value[1].len));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    trv_listening_t *ls =
        trv_create_listening(cf, (struct sockaddr *) &sin, sizeof(sin));
    if (ls == NULL) {
        return TRV_CONF_ERROR;
    }

    ls->logp = &cf->cycle->new_log;

    return TRV_CONF_OK;
}

trv_command_t test_commands[] = {
    {trv_string("test_zone"), TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE23,
     test_zone, 0, 0, NULL},
    {trv_string("test_zone_other"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE2, test_zone, 0, 0,
     &g_tag_b},
    {trv_string("test_zone_ref"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE1, test_zone_ref, 0, 0,
     NULL},
    {trv_string("test_listen"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE1, test_listen, 0, 0, NULL},
    {trv_string("test_fail_init_module"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_FLAG, trv_conf_set_flag_slot, 0,
     offsetof(test_conf_t, fail_init_module), NULL},
    trv_null_command};

void *
test_create_conf(trv_cycle_t *cycle)
{
    auto *conf = (test_conf_t *) trv_pcalloc(cycle->pool, sizeof(test_conf_t));
    if (conf == NULL) {
        return NULL;
    }
    conf->fail_init_module = TRV_CONF_UNSET;
    return conf;
}

trv_core_module_t test_module_ctx = {trv_string("cycle_test"), test_create_conf,
                                     NULL};

trv_module_t test_module;

trv_int_t
test_init_module(trv_cycle_t *cycle)
{
    auto *conf = (test_conf_t *) cycle->conf_ctx[test_module.index];
    return conf->fail_init_module == 1 ? TRV_ERROR : TRV_OK;
}

/* a listening socket of the test itself, without address reuse */
struct TestSocket {
    SOCKET fd = INVALID_SOCKET;
    int port = 0;

    TestSocket()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        if (bind(fd, (struct sockaddr *) &sin, sizeof(sin)) != 0 ||
            listen(fd, 8) != 0 ||
            getsockname(fd, (struct sockaddr *) &sin, &len) != 0) {
            ADD_FAILURE() << "test socket";
            return;
        }
        port = ntohs(sin.sin_port);
    }

    ~TestSocket()
    {
        if (is_open()) {
            closesocket(fd);
        }
    }

    bool is_open() const
    {
        return fcntl((int) fd, F_GETFD) != -1;
    }
};

class CycleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        trv_time_init();
        trv_log_t log{};
        log.log_level = TRV_LOG_EMERG;
        ASSERT_EQ(trv_os_init(&log), TRV_OK);
        trv_slab_sizes_init();
    }

    void SetUp() override
    {
        /* the module list with this test's module at its end */
        trv_preinit_modules();
        saved_modules_n_ = trv_modules_n;
        ASSERT_EQ(trv_modules[trv_modules_n], nullptr);
        test_module = {TRV_MODULE_V1, &test_module_ctx,
                       test_commands, TRV_CORE_MODULE,
                       NULL,          test_init_module,
                       NULL,          NULL,
                       NULL,          NULL,
                       NULL,          TRV_MODULE_V1_PADDING};
        test_module.index = trv_modules_n;
        test_module.name = (char *) "trv_cycle_test_module";
        trv_modules[trv_modules_n++] = &test_module;

        saved_process_ = trv_process;
        saved_test_config_ = trv_test_config;
        saved_generation_ = trv_shm_generation;
        saved_pid_ = trv_pid;
        saved_use_stderr_ = trv_use_stderr;
        saved_cycle_ = trv_cycle;

        trv_process = TRV_PROCESS_MASTER;
        trv_test_config = 0;
        /* as the program does: a master keeps its files for its workers */
        trv_conf_keep_files = 1;
        trv_shm_generation = 0;
        trv_pid = (trv_pid_t) getpid();
        trv_use_stderr = 0;

        g_inits.clear();
        g_probe.clear();
        g_failing_zones.clear();

        trv_memzero(&log_, sizeof(trv_log_t));
        log_.log_level = TRV_LOG_INFO;
        log_.writer = capture_writer;
        log_.wdata = &logged_;

        char tmpl[] = "/tmp/trv_cycle_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/conf");
        std::filesystem::create_directories(dir_ + "/logs");

        init_cycle_ = make_init_cycle();
        ASSERT_NE(init_cycle_, nullptr);

        current_ = init_cycle_;
        trv_cycle = current_;
    }

    void TearDown() override
    {
        trv_conf_keep_files = 0;

        if (current_ != init_cycle_) {
            end_cycle(current_);
        }
        if (!init_pool_gone_) {
            trv_destroy_pool(init_cycle_->pool);
        }
        delete init_cycle_;

        trv_modules[--trv_modules_n] = nullptr;
        ASSERT_EQ(trv_modules_n, saved_modules_n_);

        trv_process = saved_process_;
        trv_test_config = saved_test_config_;
        trv_shm_generation = saved_generation_;
        trv_pid = saved_pid_;
        trv_use_stderr = saved_use_stderr_;
        trv_cycle = saved_cycle_;

        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    /* the bootstrap cycle, as main builds it */
    trv_cycle_t *make_init_cycle()
    {
        auto *cycle = new trv_cycle_t{};
        cycle->log = &log_;
        cycle->pool = trv_create_pool(1024, &log_);
        if (cycle->pool == nullptr) {
            delete cycle;
            return nullptr;
        }
        set_str(cycle, &cycle->prefix, "C:" + dir_ + "/");
        set_str(cycle, &cycle->conf_prefix, "C:" + dir_ + "/conf/");
        set_str(cycle, &cycle->conf_file, "C:" + dir_ + "/conf/tarvo.conf");
        set_str(cycle, &cycle->error_log, "logs/error.log");
        return cycle;
    }

    static void capture_writer(trv_log_t *log, trv_uint_t, u_char *buf,
                               size_t len)
    {
        static_cast<std::string *>(log->wdata)->append((char *) buf, len);
    }

    static void set_str(trv_cycle_t *cycle, trv_str_t *s,
                        const std::string &text)
    {
        s->len = text.size();
        s->data = (u_char *) trv_pnalloc(cycle->pool, text.size() + 1);
        memcpy(s->data, text.c_str(), text.size() + 1);
    }

    /* builds the next cycle from the given configuration text */
    trv_cycle_t *load(const std::string &text)
    {
        std::ofstream(dir_ + "/conf/tarvo.conf") << "events {}\n" << text;

        trv_cycle_t *cycle = trv_init_cycle(current_);
        if (cycle) {
            /* a signaller's cycle leaves the bootstrap cycle to main */
            if (current_ == init_cycle_ &&
                trv_process != TRV_PROCESS_SIGNALLER) {
                init_pool_gone_ = true;
            }
            current_ = cycle;
            trv_cycle = cycle;
        }
        return cycle;
    }

    /* what the end of the process does for the cycle it ran on */
    static void end_cycle(trv_cycle_t *cycle)
    {
        trv_list_part_t *part;

        for (part = &cycle->shared_memory.part; part; part = part->next) {
            auto *zone = (trv_shm_zone_t *) part->elts;
            for (trv_uint_t i = 0; i < part->nelts; i++) {
                trv_shm_free(&zone[i].shm);
            }
        }

        for (part = &cycle->open_files.part; part; part = part->next) {
            auto *file = (trv_open_file_t *) part->elts;
            for (trv_uint_t i = 0; i < part->nelts; i++) {
                if (file[i].fd != TRV_INVALID_FILE &&
                    file[i].fd != trv_stderr) {
                    CloseHandle(file[i].fd);
                }
            }
        }

        auto *ls = (trv_listening_t *) cycle->listening.elts;
        for (trv_uint_t i = 0; i < cycle->listening.nelts; i++) {
            if (ls[i].fd != INVALID_SOCKET) {
                closesocket(ls[i].fd);
            }
        }

        trv_destroy_pool(cycle->pool);
    }

    trv_shm_zone_t *zone(trv_cycle_t *cycle, const std::string &name)
    {
        trv_list_part_t *part;

        for (part = &cycle->shared_memory.part; part; part = part->next) {
            auto *z = (trv_shm_zone_t *) part->elts;
            for (trv_uint_t i = 0; i < part->nelts; i++) {
                if (name == std::string((char *) z[i].shm.name.data,
                                        z[i].shm.name.len)) {
                    return &z[i];
                }
            }
        }
        return nullptr;
    }

    std::string read_file(const std::string &name) const
    {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    /* in the capture log or in any log file of the prefix */
    bool logged(const std::string &text) const
    {
        if (logged_.find(text) != std::string::npos) {
            return true;
        }
        for (const auto &e :
             std::filesystem::directory_iterator(dir_ + "/logs")) {
            if (read_file("logs/" + e.path().filename().string()).find(text) !=
                std::string::npos) {
                return true;
            }
        }
        return false;
    }

    /* whether this process holds a descriptor of the file */
    bool held(const std::string &name) const
    {
        std::string target = dir_ + "/" + name;
        for (const auto &e :
             std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec).string() ==
                target) {
                return true;
            }
        }
        return false;
    }

    bool exists(const std::string &name) const
    {
        return std::filesystem::exists(dir_ + "/" + name);
    }

    /* a zone name of this process only */
    std::string zname(const std::string &base) const
    {
        return base + "_" + std::to_string(getpid());
    }

    trv_log_t log_;
    std::string logged_;
    std::string dir_;
    trv_cycle_t *init_cycle_ = nullptr;
    trv_cycle_t *current_ = nullptr;
    bool init_pool_gone_ = false;

    trv_uint_t saved_modules_n_ = 0;
    trv_uint_t saved_process_ = 0;
    trv_uint_t saved_test_config_ = 0;
    trv_uint_t saved_generation_ = 0;
    trv_pid_t saved_pid_ = 0;
    trv_uint_t saved_use_stderr_ = 0;
    volatile trv_cycle_t *saved_cycle_ = nullptr;
};

/* shared zones across reloads */

TEST_F(CycleTest, ReloadReusesAnUnchangedZoneWithItsContents)
{
    std::string z = zname("kept");

    ASSERT_NE(load("test_zone " + z + " 64k;\n"), nullptr) << logged_;
    trv_shm_zone_t *first = zone(current_, z);
    ASSERT_NE(first, nullptr);
    u_char *addr = first->shm.addr;
    auto *data = (ZoneData *) first->data;
    ASSERT_EQ(data->magic, ZONE_MAGIC);
    data->counter = 41;
    EXPECT_TRUE(mapping_exists(mapping_name(z, 0)));

    /* the master names its next cycle's fresh zones anew */
    trv_shm_generation = 1;
    g_inits.clear();

    ASSERT_NE(load("test_zone " + z + " 64k;\n"), nullptr) << logged_;

    ASSERT_EQ(g_inits.size(), 1u);
    EXPECT_EQ(g_inits[0].old_data, data);
    EXPECT_EQ(g_inits[0].addr, addr);
    /* a kept zone keeps the name it was created under */
    EXPECT_EQ(g_inits[0].gen, 0u);

    trv_shm_zone_t *second = zone(current_, z);
    EXPECT_EQ(second->shm.addr, addr);
    EXPECT_EQ(((ZoneData *) second->data)->counter, 41u);
    EXPECT_TRUE(mapping_exists(mapping_name(z, 0)));
    EXPECT_FALSE(mapping_exists(mapping_name(z, 1)));
}

/*
 * Every zone that cannot be kept gets a fresh mapping under the current
 * generation's name while the old one is still held, and the old mapping
 * goes once the new cycle stands.
 */
TEST_F(CycleTest, ReloadGivesChangedZonesAFreshMapping)
{
    struct Case {
        const char *what;
        std::string second;
        bool old_data_passed;
    };

    std::string z = zname("fresh");

    const Case cases[] = {
        {"size", "test_zone " + z + " 128k;\n", false},
        {"noreuse", "test_zone " + z + " 64k noreuse;\n", true},
        {"tag", "test_zone_other " + z + " 64k;\n", false},
    };

    trv_uint_t gen = 0;

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);

        ASSERT_NE(load("test_zone " + z + " 64k;\n"), nullptr) << logged_;
        trv_shm_zone_t *old = zone(current_, z);
        u_char *old_addr = old->shm.addr;
        /*
         * still mapped, also when it was kept from a noreuse declaration:
         * what the new cycle runs on is never released
         */
        ASSERT_EQ(((ZoneData *) old->data)->magic, ZONE_MAGIC);
        void *old_data = old->data;
        trv_uint_t old_gen = old->shm.gen;

        trv_shm_generation = ++gen;
        g_probe = mapping_name(z, old_gen);
        g_inits.clear();

        ASSERT_NE(load(c.second), nullptr) << logged_;

        ASSERT_EQ(g_inits.size(), 1u);
        EXPECT_EQ(g_inits[0].old_data, c.old_data_passed ? old_data : nullptr);
        EXPECT_NE(g_inits[0].addr, old_addr);
        EXPECT_EQ(g_inits[0].gen, gen);
        EXPECT_TRUE(g_inits[0].probe_alive);

        trv_shm_zone_t *now = zone(current_, z);
        auto *sp = (trv_slab_pool_t *) now->shm.addr;
        EXPECT_EQ((u_char *) sp->end - (u_char *) sp->addr,
                  (ptrdiff_t) now->shm.size);
        EXPECT_EQ(((ZoneData *) now->data)->counter, 0u);

        EXPECT_TRUE(mapping_exists(mapping_name(z, gen)));
        EXPECT_FALSE(mapping_exists(mapping_name(z, old_gen)));

        trv_shm_generation = ++gen;
        g_probe.clear();
    }
}

TEST_F(CycleTest, ZoneDeclaredWithoutSize)
{
    std::string z = zname("later");

    /* sized by a later directive */
    ASSERT_NE(load("test_zone_ref " + z + ";\ntest_zone " + z + " 64k;\n"),
              nullptr)
        << logged_;
    EXPECT_EQ(zone(current_, z)->shm.size, 65536u);

    /* never sized */
    std::string never = zname("never");
    EXPECT_EQ(load("test_zone_ref " + never + ";\n"), nullptr);
    EXPECT_TRUE(logged("zero size shared memory zone \"" + never + "\""));
    /* the cycle before stays */
    EXPECT_NE(zone(current_, z), nullptr);
}

TEST_F(CycleTest, ConflictingZoneDeclarations)
{
    std::string z = zname("twice");

    const struct {
        std::string conf;
        std::string message;
    } cases[] = {
        {"test_zone " + z + " 64k;\ntest_zone_other " + z + " 64k;\n",
         "the shared memory zone \"" + z +
             "\" is already declared for a different use"},
        {"test_zone " + z + " 64k;\ntest_zone " + z + " 128k;\n",
         "the size 131072 of shared memory zone \"" + z +
             "\" conflicts with already declared size 65536"},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(load(c.conf), nullptr);
        EXPECT_TRUE(logged(c.message)) << c.message;
    }

    /* the same declaration twice is one zone */
    ASSERT_NE(load("test_zone " + z + " 64k;\ntest_zone " + z + " 64k;\n"),
              nullptr)
        << logged_;
    EXPECT_EQ(g_inits.size(), 1u);
}

/*
 * A reload that fails after its zones were mapped releases its own new
 * mappings and leaves the running cycle's zones alone.
 */
TEST_F(CycleTest, FailedReloadReleasesOnlyItsOwnZones)
{
    std::string kept = zname("stays");
    std::string added = zname("added");
    std::string failing = zname("failing");

    ASSERT_NE(load("test_zone " + kept + " 64k;\n"), nullptr) << logged_;
    trv_cycle_t *running = current_;
    u_char *addr = zone(running, kept)->shm.addr;
    ((ZoneData *) zone(running, kept)->data)->counter = 7;

    trv_shm_generation = 1;
    g_failing_zones.push_back(failing);

    EXPECT_EQ(load("test_zone " + kept + " 64k;\ntest_zone " + added +
                   " 64k;\ntest_zone " + failing + " 64k;\n"),
              nullptr);

    EXPECT_EQ(current_, running);
    EXPECT_FALSE(mapping_exists(mapping_name(added, 1)));
    EXPECT_FALSE(mapping_exists(mapping_name(failing, 1)));
    EXPECT_TRUE(mapping_exists(mapping_name(kept, 0)));
    EXPECT_EQ(((ZoneData *) zone(running, kept)->data)->counter, 7u);

    /* and the running cycle still reloads onto the same mapping */
    g_failing_zones.clear();
    trv_shm_generation = 2;
    ASSERT_NE(load("test_zone " + kept + " 64k;\n"), nullptr) << logged_;
    EXPECT_EQ(zone(current_, kept)->shm.addr, addr);
    EXPECT_EQ(((ZoneData *) zone(current_, kept)->data)->counter, 7u);
}

/*
 * A worker finds its master's mapping and, wherever its own view landed,
 * ends up at the master's address with the master's contents.
 */
TEST_F(CycleTest, WorkerAttachesToTheMastersZoneAtItsAddress)
{
    std::string z = zname("attach");

    ASSERT_NE(load("test_zone " + z + " 64k;\n"), nullptr) << logged_;
    trv_shm_zone_t *master = zone(current_, z);
    u_char *addr = master->shm.addr;
    auto *data = (ZoneData *) master->data;
    data->counter = 5;

    int code = test_fork::in_child([&] {
        /* a worker starts with nothing of its master's mapped */
        if (UnmapViewOfFile(addr) == 0) {
            return 10;
        }

        /* and its view lands elsewhere: it must move to the master's */
        trv_process = TRV_PROCESS_WORKER;
        trv_shm_next_addr = addr + 16 * 65536;

        current_ = make_init_cycle();
        g_inits.clear();

        if (load("test_zone " + z + " 64k;\n") == nullptr) {
            return 11;
        }

        trv_shm_zone_t *zn = zone(current_, z);

        if (g_inits.size() != 1 || g_inits[0].old_data != nullptr ||
            !zn->shm.exists || zn->shm.addr != addr || zn->data != data) {
            return 12;
        }

        data->counter++;

        return 0;
    });

    EXPECT_EQ(code, 0);
    EXPECT_EQ(data->counter, 6u);
}

/* the pid file */

TEST_F(CycleTest, TestCreatesAMissingPidFileAndLeavesAnExistingOne)
{
    trv_test_config = 1;
    trv_process = TRV_PROCESS_SINGLE;

    ASSERT_NE(load(""), nullptr) << logged_;
    EXPECT_TRUE(exists("logs/tarvo.pid"));
    EXPECT_EQ(read_file("logs/tarvo.pid"), "");

    std::ofstream(dir_ + "/logs/tarvo.pid") << "1234\r\n";
    trv_process = TRV_PROCESS_MASTER;
    ASSERT_NE(load(""), nullptr) << logged_;
    EXPECT_EQ(read_file("logs/tarvo.pid"), "1234\r\n");
}

TEST_F(CycleTest, ReloadMovesThePidFileOnlyWhenItsPathChanged)
{
    ASSERT_NE(load("pid logs/a.pid;\n"), nullptr) << logged_;
    /* the first cycle leaves the pid file to main */
    EXPECT_FALSE(exists("logs/a.pid"));

    std::ofstream(dir_ + "/logs/a.pid") << "old";

    ASSERT_NE(load("pid logs/a.pid;\n"), nullptr) << logged_;
    EXPECT_EQ(read_file("logs/a.pid"), "old");

    ASSERT_NE(load("pid logs/b.pid;\n"), nullptr) << logged_;
    EXPECT_EQ(read_file("logs/b.pid"), std::to_string(getpid()) + "\r\n");
    EXPECT_FALSE(exists("logs/a.pid"));
}

TEST_F(CycleTest, PidFileWriteAndDelete)
{
    ASSERT_NE(load("pid logs/p.pid;\n"), nullptr) << logged_;
    auto *ccf =
        (trv_core_conf_t *) trv_get_conf(current_->conf_ctx, trv_core_module);

    std::ofstream(dir_ + "/logs/p.pid") << "a much longer text than a pid";
    ASSERT_EQ(trv_create_pidfile(&ccf->pid, &log_), TRV_OK);
    EXPECT_EQ(read_file("logs/p.pid"), std::to_string(getpid()) + "\r\n");

    /* a worker leaves its master's file alone */
    trv_process = TRV_PROCESS_WORKER;
    std::filesystem::remove(dir_ + "/logs/p.pid");
    ASSERT_EQ(trv_create_pidfile(&ccf->pid, &log_), TRV_OK);
    EXPECT_FALSE(exists("logs/p.pid"));

    trv_process = TRV_PROCESS_MASTER;
    ASSERT_EQ(trv_create_pidfile(&ccf->pid, &log_), TRV_OK);
    trv_delete_pidfile(current_);
    EXPECT_FALSE(exists("logs/p.pid"));

    /* a pid file in a missing folder cannot be written */
    trv_str_t missing = trv_string("C:/nonexistent-folder/x.pid");
    EXPECT_EQ(trv_create_pidfile(&missing, &log_), TRV_ERROR);
    EXPECT_NE(logged_.find("CreateFile() \"C:/nonexistent-folder/x.pid\" "
                           "failed"),
              std::string::npos)
        << logged_;
}

/* signalling */

TEST_F(CycleTest, SignalReadsThePidFile)
{
    trv_process = TRV_PROCESS_SIGNALLER;
    ASSERT_NE(load(""), nullptr) << logged_;
    /* a signaller's messages stay with the bootstrap log */
    EXPECT_EQ(current_->log, &log_);

    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"abc\r\n", "invalid PID number \"abc\" in \""},
        {"", "invalid PID number \"\" in \""},
        {"\r\n\r\n", "invalid PID number \"\" in \""},
        {"12 34\n", "invalid PID number \"12 34\" in \""},
        {"99999999999\r\n", "invalid PID number \"99999999999\" in \""},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        logged_.clear();
        std::ofstream(dir_ + "/logs/tarvo.pid", std::ios::binary) << c.text;
        EXPECT_EQ(trv_signal_process(current_, (char *) "stop"), 1);
        EXPECT_NE(logged_.find(c.message), std::string::npos) << logged_;
        EXPECT_NE(logged_.find("signal process started"), std::string::npos);
    }

    logged_.clear();
    std::filesystem::remove(dir_ + "/logs/tarvo.pid");
    EXPECT_EQ(trv_signal_process(current_, (char *) "stop"), 1);
    EXPECT_NE(logged_.find("[error]"), std::string::npos) << logged_;
    EXPECT_NE(
        logged_.find("CreateFile() \"C:" + dir_ + "/logs/tarvo.pid\" failed"),
        std::string::npos)
        << logged_;
}

/* a master's event, set through its pid file */
TEST_F(CycleTest, SignalSetsTheMastersEvent)
{
    trv_process = TRV_PROCESS_SIGNALLER;
    ASSERT_NE(load(""), nullptr) << logged_;

    /* an id no process of this test uses */
    trv_pid_t master = 4000000000u - (trv_pid_t) getpid();
    std::string name = "Global\\trv_reload_" + std::to_string(master);

    std::ofstream(dir_ + "/logs/tarvo.pid") << master << "\r\n";

    /* no master: nothing to open */
    EXPECT_EQ(trv_signal_process(current_, (char *) "reload"), 1);
    EXPECT_NE(logged_.find("OpenEvent(\"" + name + "\") failed"),
              std::string::npos)
        << logged_;

    HANDLE ev = CreateEventA(NULL, TRUE, FALSE, name.c_str());
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD) WAIT_TIMEOUT);

    EXPECT_EQ(trv_signal_process(current_, (char *) "reload"), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD) WAIT_OBJECT_0);

    CloseHandle(ev);
}

/* listening sockets */

TEST_F(CycleTest, TestAcceptsAnOccupiedAddress)
{
    TestSocket taken;
    ASSERT_NE(taken.port, 0);

    trv_test_config = 1;

    ASSERT_NE(load("test_listen " + std::to_string(taken.port) + ";\n"),
              nullptr)
        << logged_;
    EXPECT_EQ(logged_.find("bind()"), std::string::npos) << logged_;
    EXPECT_EQ(current_->listening.nelts, 1u);
}

/*
 * Inherited sockets with the address of a configured one are kept with
 * their descriptor; the others are closed once the cycle stands.
 */
TEST_F(CycleTest, InheritedSocketsAreTakenOverOrClosed)
{
    TestSocket used, unused;
    ASSERT_NE(used.port, 0);
    ASSERT_NE(unused.port, 0);

    ASSERT_EQ(trv_array_init(&init_cycle_->listening, init_cycle_->pool, 10,
                             sizeof(trv_listening_t)),
              TRV_OK);
    for (SOCKET fd : {used.fd, unused.fd}) {
        auto *ls = (trv_listening_t *) trv_array_push(&init_cycle_->listening);
        trv_memzero(ls, sizeof(trv_listening_t));
        ls->fd = fd;
        ls->inherited = 1;
    }
    ASSERT_EQ(trv_set_inherited_sockets(init_cycle_), TRV_OK) << logged_;

    ASSERT_NE(load("test_listen " + std::to_string(used.port) + ";\n"), nullptr)
        << logged_;

    auto *ls = (trv_listening_t *) current_->listening.elts;
    ASSERT_EQ(current_->listening.nelts, 1u);
    EXPECT_EQ(ls[0].fd, used.fd);
    EXPECT_TRUE(ls[0].inherited);
    /* the bootstrap cycle is gone: nothing may point into it */
    EXPECT_EQ(ls[0].previous, nullptr);

    EXPECT_TRUE(used.is_open());
    EXPECT_FALSE(unused.is_open());

    /* the cycle owns the kept socket now, and the other one is gone */
    used.fd = INVALID_SOCKET;
    unused.fd = INVALID_SOCKET;
}

/* a committed cycle whose module fails to start ends the process */
TEST_F(CycleTest, FailingInitModuleEndsTheProcess)
{
    int code = test_fork::in_child([&] {
        trv_cycle_t *cycle = load("test_fail_init_module on;\n");
        return cycle == nullptr ? 10 : 11;
    });

    EXPECT_EQ(code, 1);
}

/* open files */

TEST_F(CycleTest, FilesAreOpenedAndTheOldOnesClosed)
{
    ASSERT_NE(load("error_log logs/one.log;\n"), nullptr) << logged_;
    EXPECT_TRUE(held("logs/one.log"));

    trv_log_error(TRV_LOG_ERR, current_->log, 0, "first line");
    EXPECT_NE(read_file("logs/one.log").find("first line"), std::string::npos);

    ASSERT_NE(load("error_log logs/two.log;\n"), nullptr) << logged_;
    EXPECT_FALSE(held("logs/one.log"));
    EXPECT_TRUE(held("logs/two.log"));

    trv_log_error(TRV_LOG_ERR, current_->log, 0, "second line");
    EXPECT_EQ(read_file("logs/one.log").find("second line"), std::string::npos);
    EXPECT_NE(read_file("logs/two.log").find("second line"), std::string::npos);

    /*
     * A file that cannot be opened fails the reload; the files the failed
     * cycle had opened are closed again.
     */
    EXPECT_EQ(load("error_log logs/three.log;\n"
                   "error_log nonexistent-folder/x.log;\n"),
              nullptr);
    EXPECT_TRUE(logged("CreateFile() \"C:" + dir_ +
                       "/nonexistent-folder/x.log\" failed"));
    EXPECT_TRUE(exists("logs/three.log"));
    EXPECT_FALSE(held("logs/three.log"));
    EXPECT_TRUE(held("logs/two.log"));
}

TEST_F(CycleTest, ReopenFilesSwitchesToTheRenamedFile)
{
    ASSERT_NE(load("error_log logs/r.log;\n"), nullptr) << logged_;

    trv_log_error(TRV_LOG_ERR, current_->log, 0, "before");
    std::filesystem::rename(dir_ + "/logs/r.log", dir_ + "/logs/r.log.1");

    trv_reopen_files(current_, (trv_uint_t) -1);

    trv_log_error(TRV_LOG_ERR, current_->log, 0, "after");
    EXPECT_NE(read_file("logs/r.log.1").find("before"), std::string::npos);
    EXPECT_EQ(read_file("logs/r.log.1").find("after"), std::string::npos);
    EXPECT_NE(read_file("logs/r.log").find("after"), std::string::npos);
}

} // namespace

namespace {

/* the configuration a worker is handed */

TEST_F(CycleTest, WorkerParsesTheFilesItsMasterRead)
{
    std::ofstream(dir_ + "/conf/inc.conf") << "error_log logs/kept.log;\n";
    ASSERT_NE(load("include inc.conf;\n"), nullptr) << logged_;
    ASSERT_EQ(trv_conf_snapshot_save(current_, 77), TRV_OK) << logged_;

    auto opened = [](trv_cycle_t *cycle, const std::string &tail) {
        for (trv_list_part_t *part = &cycle->open_files.part; part;
             part = part->next) {
            auto *file = (trv_open_file_t *) part->elts;
            for (trv_uint_t i = 0; i < part->nelts; i++) {
                std::string name((char *) file[i].name.data, file[i].name.len);
                if (name.size() >= tail.size() &&
                    name.compare(name.size() - tail.size(), tail.size(),
                                 tail) == 0) {
                    return true;
                }
            }
        }
        return false;
    };

    int code = test_fork::in_child([&] {
        /* edited since, one file broken and the other gone */
        std::ofstream(dir_ + "/conf/inc.conf") << "no_such_directive;\n";

        trv_process = TRV_PROCESS_WORKER;

        if (trv_conf_snapshot_load(&log_) != TRV_OK) {
            return 10;
        }

        current_ = make_init_cycle();

        /* load() writes the main file anew: the held bytes win */
        trv_cycle_t *cycle = load("broken;\n");
        if (cycle == nullptr) {
            return 11;
        }

        return opened(cycle, "/logs/kept.log") ? 0 : 12;
    });

    EXPECT_EQ(code, 0) << logged_;

    /* a file it was not handed is read from disk */
    std::string name = "C:" + dir_ + "/conf/other.conf";
    trv_str_t s = {name.size(), (u_char *) name.data()};
    EXPECT_EQ(trv_conf_snapshot_find(&s), nullptr);

    trv_conf_snapshot_close();
}

TEST_F(CycleTest, WorkerGlobsTheFilesItsMasterIncluded)
{
    std::filesystem::create_directories(dir_ + "/conf/d");
    std::ofstream(dir_ + "/conf/d/b.conf") << "\n";
    std::ofstream(dir_ + "/conf/d/a.conf") << "\n";
    std::ofstream(dir_ + "/conf/d/c") << "\n";
    std::ofstream(dir_ + "/conf/d/c.txt") << "\n";
    ASSERT_NE(load("include d/*.conf;\ninclude d/c.*;\n"
                   "include d/*.conf;\ninclude d/c.txt;\n"),
              nullptr)
        << logged_;
    ASSERT_EQ(trv_conf_snapshot_save(current_, 78), TRV_OK) << logged_;

    std::string d = "C:" + dir_ + "/conf/d/";

    struct Case {
        const char *pattern;
        const char *matches;
    };

    /* the includes in the order a worker reads them */
    const Case cases[] = {
        {"*.conf", "a.conf b.conf"},
        {"c.*", "c c.txt"},
        /* a pattern included again takes its second include's names */
        {"*.conf", "a.conf b.conf"},
        /* more includes of it, or of one its master never read: none */
        {"*.conf", ""},
        {"*", ""},
    };

    int code = test_fork::in_child([&] {
        /* the folder changed since: only the held names count */
        std::filesystem::remove(dir_ + "/conf/d/a.conf");
        std::ofstream(dir_ + "/conf/d/new.conf") << "broken;\n";

        if (trv_conf_snapshot_load(&log_) != TRV_OK) {
            return 10;
        }

        int rc = 0;

        for (const auto &c : cases) {
            std::string pattern = d + c.pattern, got;
            trv_glob_t gl{};
            gl.pattern = (u_char *) pattern.c_str();
            gl.log = &log_;
            gl.test = 1;

            if (trv_open_glob(&gl) != TRV_OK || !gl.held) {
                return 11;
            }

            trv_str_t name;
            for (int i = 0; i < 10 && trv_read_glob(&gl, &name) == TRV_OK;
                 i++) {
                std::string n((char *) name.data, name.len);
                got += (got.empty() ? "" : " ") + n.substr(d.size());
            }

            trv_close_glob(&gl);

            if (got != c.matches) {
                fprintf(stderr, "%s: \"%s\"\n", c.pattern, got.c_str());
                rc = 12;
            }
        }

        trv_conf_snapshot_release();

        /* released: the disk is searched again */
        std::string pattern = d + "*.conf";
        trv_glob_t gl{};
        gl.pattern = (u_char *) pattern.c_str();
        gl.log = &log_;
        gl.test = 1;
        if (trv_open_glob(&gl) != TRV_OK || gl.held) {
            return 13;
        }
        trv_close_glob(&gl);

        return rc;
    });

    EXPECT_EQ(code, 0) << logged_;

    trv_conf_snapshot_close();
}

TEST_F(CycleTest, SecondMasterOnThePidFileIsRefused)
{
    /* a master whose stop event exists, and its pid file */
    std::string event = "Global\\trv_stop_1";
    HANDLE h = CreateEventA(NULL, TRUE, FALSE, event.c_str());
    ASSERT_NE(h, nullptr);
    std::ofstream(dir_ + "/logs/tarvo.pid") << "1\r\n";

    EXPECT_EQ(load(""), nullptr);
    EXPECT_NE(logged_.find("a master process 1 is already running with the "
                           "pid file \"C:" +
                           dir_ + "/logs/tarvo.pid\""),
              std::string::npos)
        << logged_;
    EXPECT_EQ(read_file("logs/tarvo.pid"), "1\r\n");

    /* once it is gone the pid file is stale */
    CloseHandle(h);
    EXPECT_NE(load(""), nullptr) << logged_;
}

} // namespace
