#pragma once

#include "host/lib/ParameterWrapperBase.h"
#include "host/lib/Pose.h"

#include <Eigen/Core>

#include <string>
#include <utility>

namespace Ostrelan
{
	/// Wraps a parameter that holds a rigid 4×4 transformation (Parameter<Matrix4d>) as the 6 numbers of
	/// Pose::matToEuler: translations x, y, z, then the Euler angles in degrees. Names: label + " tx",
	/// " ty", " tz", " rx", " ry", " rz"; the label defaults to the parameter's key. Writing values
	/// always gives a rigid matrix (a scaled or sheared matrix loses its non-rigid part when written back).
	template <typename P>
	class MatrixParameterWrapper : public ParameterWrapperBase
	{
	public:
		explicit MatrixParameterWrapper(P& parameter, std::string label = "")
			: m_parameter(parameter)
			, m_label(label.empty() ? parameter.name() : std::move(label))
		{
		}

		int dim() const override { return 6; }

		void deserialize(const double* x) override { m_parameter.setValue(Pose::eulerToMat(x)); }

		void serialize(double* x) const override
		{
			const Eigen::Matrix4d m = m_parameter.value();
			Pose::matToEuler(m, x);
		}

		std::string name(int i) const override
		{
			static const char* parts[] = {"tx", "ty", "tz", "rx", "ry", "rz"};
			if (i < 0 || i >= 6)
				return std::string();
			return m_label + " " + parts[i];
		}

		std::unique_ptr<ParameterWrapperBase> clone() const override
		{
			return std::make_unique<MatrixParameterWrapper>(m_parameter, m_label);
		}

		const std::string& label() const { return m_label; }

	private:
		P& m_parameter;
		std::string m_label;
	};
}
