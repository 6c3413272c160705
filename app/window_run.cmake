# The window's way of running an upgrade (window_run.cpp) and its results (window_result.cpp),
# free of Qt: built in every configuration, so that the engine's tests and fuzz targets run it as
# the window does.
add_library(quillmere_window_run STATIC ${CMAKE_CURRENT_LIST_DIR}/window_run.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/window_result.cpp)
quillmere_layer_headers(quillmere_window_run app)
target_link_libraries(quillmere_window_run PUBLIC quillmere_engine quillmere_link)
quillmere_warnings(quillmere_window_run)
