// Source annotations. On Windows the compiler's code analysis reads them
// (parameter roles, buffer sizes, IRQL and lock contracts); here they are
// documentation the compiler ignores, so each expands to nothing.
#pragma once

#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _In_reads_(n)
// Counts bytes where the form above counts elements: four ULONGs are 4 there and 16 here. Nothing
// compares the two with the real buffer, so a wrong unit goes unnoticed in this build.
#define _In_reads_bytes_(n)
#define _In_reads_opt_(n)
#define _In_reads_bytes_opt_(n)
#define _Out_writes_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_opt_(n)
#define _Out_writes_bytes_opt_(n)
// Takes the capacity first, then the part that is filled. Both must be given, since a missing
// argument stops the preprocessor.
#define _Out_writes_to_(n, m)
#define _Out_writes_bytes_to_(n, m)
#define _Inout_updates_(n)
#define _Inout_updates_bytes_(n)
#define _Outptr_
#define _Outptr_opt_
#define _Outptr_result_maybenull_
#define _Must_inspect_result_
#define _Use_decl_annotations_
// The argument vanishes before compilation, so an IRQL name used here need not even be defined. No
// check of the level happens at run time either.
#define _IRQL_requires_(x)
#define _IRQL_requires_max_(x)
#define _IRQL_raises_(x)
#define _IRQL_saves_
#define _IRQL_restores_
#define _Function_class_(x)
#define _Dispatch_type_(x)
// States a duty of the caller and takes no lock itself; the code must still acquire and release
// it.
#define _Requires_lock_held_(x)
#define _Requires_lock_not_held_(x)
#define _Acquires_lock_(x)
#define _Releases_lock_(x)
// The second argument is often another annotation. Commas inside its parentheses do not split it,
// so _When_(return == 0, _Out_writes_to_(n, m)) still has two arguments.
#define _When_(a, b)
// The condition may contain the keyword return, as in _Success_(return != 0), which is no valid
// expression; it compiles because the text is discarded.
#define _Success_(x)
#define _Ret_maybenull_
#define _Null_terminated_
#define _Printf_format_string_
// Leaves the layout and size of the structure unchanged. The member that holds the count has to be
// kept in step by the code that fills the buffer.
#define _Field_size_(n)
#define _Field_size_bytes_(n)
#define _Reserved_
#define _Pre_notnull_
#define _Post_invalid_
#define _Frees_ptr_
#define _Frees_ptr_opt_
#define _In_z_
#define _In_opt_z_
#define _Out_z_cap_(n)
#define _Inout_z_
// Does not clamp or reject anything: with _In_range_(1, 8) a caller can still pass 9, so a
// function that depends on the range needs its own test.
#define _In_range_(a, b)
#define _Out_range_(a, b)
#define _Ret_range_(a, b)
#define _In_reads_or_z_(n)
#define _Out_writes_z_(n)
#define _Out_writes_bytes_all_(n)
#define _Out_writes_all_(n)
#define _Out_writes_bytes_to_opt_(n, m)
#define _Inout_updates_opt_(n)
#define _Inout_updates_bytes_opt_(n)
#define _Inout_updates_to_(n, m)
#define _Outptr_result_buffer_(n)
#define _Outptr_result_bytebuffer_(n)
#define _Outptr_result_nullonfailure_
#define _Outptr_opt_result_maybenull_
#define _Deref_out_
#define _Ret_notnull_
#define _Ret_z_
#define _Ret_writes_bytes_(n)
#define _Ret_maybenull_z_
#define _Check_return_
#define _Post_satisfies_(x)
#define _Pre_satisfies_(x)
#define _Pre_
#define _Post_
#define _Notnull_
#define _Maybenull_
// Unlike an assertion, this neither tests nor evaluates x. A call placed inside it would not run,
// and _Analysis_assume_(p != NULL); leaves just the semicolon.
#define _Analysis_assume_(x)
#define _Analysis_assume_lock_held_(x)
#define _Guarded_by_(x)
#define _Interlocked_
#define _Interlocked_operand_
#define _IRQL_requires_min_(x)
#define _IRQL_requires_same_
#define _IRQL_always_function_max_(x)
#define _IRQL_always_function_min_(x)
#define _IRQL_lowers_
#define _IRQL_uses_cancel_
#define _IRQL_is_cancel_
#define _IRQL_saves_global_(k, v)
#define _IRQL_restores_global_(k, v)
#define _Kernel_float_saved_
#define _Kernel_float_restored_
#define _Kernel_float_used_
#define _Kernel_clear_do_init_(x)
#define _Kernel_requires_resource_held_(x)
#define _Kernel_requires_resource_not_held_(x)
#define _Kernel_acquires_resource_(x)
#define _Kernel_releases_resource_(x)
#define _Acquires_exclusive_lock_(x)
#define _Acquires_shared_lock_(x)
#define _Releases_exclusive_lock_(x)
#define _Releases_shared_lock_(x)
#define _Acquires_nonreentrant_lock_(x)
#define _Releases_nonreentrant_lock_(x)
#define _Requires_shared_lock_held_(x)
#define _Requires_exclusive_lock_held_(x)
#define _Requires_no_locks_held_
#define _Post_same_lock_(a, b)
#define _Create_lock_level_(x)
#define _Has_lock_kind_(x)
#define _Drv_dispatchType_(x)
#define _Drv_aliasesMem_
// The argument is a bare word naming the kind of resource; it needs no declaration because it is
// dropped.
#define _Drv_allocatesMem_(x)
#define _Drv_freesMem_(x)
#define _Drv_when_(a, b)
#define _Drv_functionClass_(x)
#define _Drv_maxIRQL_(x)
#define _Drv_minIRQL_(x)
#define _Drv_sameIRQL_
#define _Drv_setsIRQL_(x)
#define _Drv_savesIRQL_
#define _Drv_restoresIRQL_
#define _Drv_arg_(a, b)
#define _Drv_valueIs_(x)
#define _Drv_inTry_
// A message given as a string literal may contain commas, which do not split a macro argument
// while they are inside the quotes.
#define _Drv_reportError_(x)
#define _Drv_strictTypeMatch_(x)
#define _Drv_preferredFunction_(a, b)
#define _Drv_completesRequest_
#define _Drv_clearDoInit_(x)
#define _Drv_IRQL_requires_max_(x)
#define _Field_range_(a, b)
#define _Field_z_
#define _Field_size_opt_(n)
#define _Field_size_bytes_opt_(n)
#define _Field_size_part_(n, m)
#define _Field_size_bytes_part_(n, m)
#define _Struct_size_bytes_(n)
#define _Readable_bytes_(n)
#define _Writable_bytes_(n)
#define _Readable_elements_(n)
#define _Writable_elements_(n)
#define _NullNull_terminated_
#define _Literal_
#define _Points_to_data_
#define _Unchanged_(x)
#define _Const_
#define _Post_writable_byte_size_(n)
// Belongs on a typedef of a status type and does not alter that type, so callers still have to
// test the value themselves.
#define _Return_type_success_(x)
#define _Always_(x)
#define _On_failure_(x)
#define _Strict_type_match_
#define _Pre_valid_
#define _Post_valid_
#define _Post_notnull_
#define _Post_null_
#define _Post_z_
#define _Pre_z_
#define _Pre_maybenull_
#define _Pre_null_
#define _Pre_readable_size_(n)
#define _Pre_writable_size_(n)
#define _Printf_format_string_params_(n)
#define _Scanf_format_string_
#define _Deref_pre_readonly_
#define _Deref_post_null_
#define _In_count_(n)
#define _Out_cap_(n)
#define _Inout_cap_(n)
#define _Out_bytecap_(n)
// A count in bytes, whereas _In_count_ takes elements: a buffer of 8 WCHARs is 16 here and 8
// there.
#define _In_bytecount_(n)
#define _COM_Outptr_
#define _COM_Outptr_opt_
#define _COM_Outptr_result_maybenull_
#define _COM_Outptr_opt_result_maybenull_
#define _Outref_
#define _Outref_result_maybenull_
#define _Result_nullonfailure_
#define _Result_zeroonfailure_
