// The one process-wide table of the toolkit's 17 entry points, built on first
// use. Every TLS call of the layer goes through it.
#pragma once

#include "general/tls/qmx_api.h"

namespace SSL {

// The members carry the names of the toolkit functions, so a call through the table reads like a
// direct one. They are not const: assigning to one redirects that call for the whole layer,
// because the table is shared.
class SslQmxWrapper {
public:
    static SslQmxWrapper& getInstance();

    const char* (*qmx_strerror)(int code);
    // elements and count belong together; the caller in SslEnvironment tests elements for null
    // before it indexes up to count.
    int (*qmx_get_cert_by_label)(qmx_handle environment, const char* label, qmx_cert_data_elem_t** elements,
                                 int* count);
    int (*qmx_environment_open)(qmx_handle* environment);
    int (*qmx_environment_close)(qmx_handle* environment);
    int (*qmx_environment_init)(qmx_handle environment);
    // Callers pass length 0 with a null-terminated string and the byte count with a label.
    int (*qmx_attribute_set_buffer)(qmx_handle handle, int attribute, const char* bytes, int length);
    int (*qmx_attribute_get_buffer)(qmx_handle handle, int attribute, const char** bytes, int* length);
    int (*qmx_attribute_set_enum)(qmx_handle handle, int attribute, int value);
    int (*qmx_attribute_get_cert_info)(qmx_handle socket, int which, qmx_cert_data_elem_t** elements, int* count);
    int (*qmx_attribute_set_callback)(qmx_handle handle, int attribute, const void* record);
    int (*qmx_attribute_set_numeric_value)(qmx_handle socket, int attribute, int value);
    // Yields the head of a chain linked through next, which callers test for null.
    int (*qmx_attribute_get_data)(qmx_handle socket, int dataId, qmx_key_label_list** list);
    int (*qmx_secure_soc_open)(qmx_handle environment, qmx_handle* socket);
    int (*qmx_secure_soc_close)(qmx_handle* socket);
    int (*qmx_secure_soc_init)(qmx_handle socket);
    int (*qmx_secure_soc_read)(qmx_handle socket, char* buffer, int size, int* count);
    int (*qmx_secure_soc_write)(qmx_handle socket, const char* bytes, int size, int* count);

private:
    // Private, with copying deleted below, so getInstance remains the only source of a table.
    SslQmxWrapper();
    SslQmxWrapper(const SslQmxWrapper&) = delete;
    SslQmxWrapper& operator=(const SslQmxWrapper&) = delete;
};

}  // namespace SSL
