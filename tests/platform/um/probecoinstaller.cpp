// Co-installers for the device installer's tests: each entry logs its calls
// and answers what the test set for it; pre-processing leaves a mark in the
// context's PrivateData that post-processing expects back.
#include <windows.h>
#include <setupapi.h>

#include <string>

namespace {

struct Behaviour {
    DWORD preAnswer = NO_ERROR;
    bool postAnswersResult = true;  // else postAnswer
    DWORD postAnswer = NO_ERROR;
    int mark = 0;
};

Behaviour first, second;
std::string log;

DWORD Probe(const char* name, Behaviour& behaviour, DI_FUNCTION function, PCOINSTALLER_CONTEXT_DATA context) {
    char line[96];
    if (!context->PostProcessing) {
        snprintf(line, sizeof line, "%s pre %lX;", name, (unsigned long)function);
        log += line;
        context->PrivateData = &behaviour.mark;
        return behaviour.preAnswer;
    }
    snprintf(line, sizeof line, "%s post %lX %lX%s;", name, (unsigned long)function,
             (unsigned long)context->InstallResult, context->PrivateData == &behaviour.mark ? "" : " lost");
    log += line;
    return behaviour.postAnswersResult ? context->InstallResult : behaviour.postAnswer;
}

Behaviour& Named(const char* name) { return name[0] == 'f' ? first : second; }

}  // namespace

extern "C" DWORD CALLBACK ProbeFirst(DI_FUNCTION function, HDEVINFO, PSP_DEVINFO_DATA,
                                     PCOINSTALLER_CONTEXT_DATA context) {
    return Probe("first", first, function, context);
}

extern "C" DWORD CALLBACK ProbeSecond(DI_FUNCTION function, HDEVINFO, PSP_DEVINFO_DATA,
                                      PCOINSTALLER_CONTEXT_DATA context) {
    return Probe("second", second, function, context);
}

// "first" or "second": the answer before the default action, and after it
// (the result it is given when answersResult).
extern "C" void ProbeBehave(const char* name, DWORD preAnswer, BOOL answersResult, DWORD postAnswer) {
    Named(name) = Behaviour{preAnswer, answersResult != FALSE, postAnswer, 0};
}

extern "C" const char* ProbeLog() { return log.c_str(); }
